#pragma once

#include <chrono>
#include <string_view>

#include "rules/outcome.h"

// The conversation on one connection. The client speaks first and waits for "OK" after every
// message, so at most one message is ever in flight; that lockstep alone keeps messages apart,
// since nothing on the wire carries a length, separator or terminator.
//
//   client                                  server
//   "FileSend"                        ->    "OK"
//   base name, 1 to 31 bytes          ->    "OK"
//   size as decimal text              ->    "OK"
//   chunk of min(remaining, 1024)     ->    "OK"      until the announced size is sent
//   ... further "FileSend" exchanges ...
//   "EndConnection"                   ->    "OK", then the server closes
//
// Any other command is answered "OK" and ignored. Commands, names and size texts each arrive in a
// single receive of at most TextLimit bytes (a command word that comes in pieces is taken whole,
// while its pieces follow each other within PrefixPause);
// a chunk is received until all its bytes are there. Since a chunk is taken by its length, a
// client may send the next chunks before the answer of one has come (its window): the bytes and
// their order stay what a lockstep server expects. The texts always wait for their answer, and a
// file is sent only once its last chunk is answered.
//
// Nothing on the wire says where a message ends, so the server stores a file that has arrived
// whole only when the next message shows both ends agree: a command word, or the client closing
// in order. Anything else means a name or a size was split or joined on its way, and nothing is
// stored.

inline constexpr int ChunkSize = 1024;
inline constexpr int TextLimit = 32;
// The start of a command word that nothing follows for this long is a text of its own, answered
// and ignored like any other; a relay's pieces of one word follow each other much sooner.
inline constexpr std::chrono::milliseconds PrefixPause{500};

// An honest client's first command is waiting when it is accepted, or follows within a round
// trip; a connection without a whole one for longer is closed.
inline constexpr std::chrono::milliseconds FirstCommandLimit{3000};

inline constexpr const char* FileSendCommand = "FileSend";
inline constexpr const char* EndConnectionCommand = "EndConnection";
inline constexpr const char* Acknowledgement = "OK";

// The most chunks a client keeps sent and unanswered. A client blocked in sending reads no
// answers, and a server blocked in answering reads no chunks: the answers of a full window must
// fit in the client's receive buffer, or both ends wait on each other for ever. The system's own
// buffer may shrink to 4 KiB, which holds the answers of about 1024 chunks (Linux keeps up to
// half of a buffer for its bookkeeping), too few for a long round trip; so the client asks for a
// buffer of ClientReceiveBuffer bytes (Linux grants up to net.core.rmem_max, 208 KiB unless an
// administrator lowers it; below 64 KiB the largest windows could stall until the idle limit
// ends them, a failure, never a false success). 2 bytes an answer make 16 KiB here, a quarter.
inline constexpr int LargestWindow = 8192;
inline constexpr int ClientReceiveBuffer = 64 * 1024;
static_assert(2 * LargestWindow * 4 <= ClientReceiveBuffer);

// Files are read and written in blocks of this many bytes, not a chunk at a time.
inline constexpr int FileBufferSize = 64 * 1024;
// A block holds whole chunks, so that no chunk spans two blocks.
static_assert(FileBufferSize % ChunkSize == 0);

// Whether the text is "FileSend" or "EndConnection", whole and exact.
bool IsCommandWord(std::string_view text);
// Whether the text is the start of a command word, or of the hello, but not yet all of it.
bool IsPartOfCommand(std::string_view text);
// Whether text, following a start of a command word that was answered as a text of its own, is
// that word's rest (or more): the start's answer then went to the whole word.
bool ContinuesCommandWord(std::string_view start, std::string_view text);
// Whether the text received so far, whose last byte came sinceLastByte ago, is a whole command:
// a command word, a text that no command word starts with, or a start that nothing followed.
bool IsWholeCommand(std::string_view text, std::chrono::milliseconds sinceLastByte);
// Whether what the server received after a whole file (a command's text, or how the receive ended)
// shows that the file may be stored.
bool ConfirmsWholeFile(const Outcome& received, std::string_view text);
