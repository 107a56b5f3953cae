#pragma once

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
// single receive of at most TextLimit bytes; a chunk is received until all its bytes are there.

inline constexpr int TransferPort = 27015;
inline constexpr int ChunkSize = 1024;
inline constexpr int TextLimit = 32;
// A connection on which nothing moves for this many seconds is given up, unless told otherwise.
inline constexpr int DefaultIdleLimitSeconds = 60;

inline constexpr const char* FileSendCommand = "FileSend";
inline constexpr const char* EndConnectionCommand = "EndConnection";
inline constexpr const char* Acknowledgement = "OK";

// Files are read and written in blocks of this many bytes, not a chunk at a time.
inline constexpr int FileBufferSize = 64 * 1024;
// A block holds whole chunks, so that no chunk spans two blocks.
static_assert(FileBufferSize % ChunkSize == 0);
