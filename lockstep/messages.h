// The messages of the conversation over one connection, each sent or received in one place; the
// grammar they follow is in protocol.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "lockstep/protocol.h"
#include "net/connection.h"
#include "rules/outcome.h"

// A received text and the field it was received into, which holds Size bytes.
template <std::size_t Size>
class TextField {
public:
    static constexpr int Capacity = static_cast<int>(Size);

    char* Data() { return bytes.data(); }
    std::string_view Text() const { return {bytes.data(), length}; }
    void SetLength(int received) { length = static_cast<std::size_t>(received); }

private:
    std::array<char, Size> bytes{};
    std::size_t length = 0;
};

// A command takes at most TextLimit bytes of it; the room beyond is the design's slack.
using CommandField = TextField<50>;
// A name fills at most the whole field, and one that does may have been cut off.
using NameField = TextField<TextLimit>;
using SizeField = TextField<50>;

Outcome SendText(Connection& connection, std::string_view text);

// Server: takes one command, whole by wholeBy, its first byte within the idle limit. A command
// word that arrives in pieces is taken whole while each piece follows within PrefixPause.
Outcome ReceiveCommand(Connection& connection, CommandField& command, Clock::time_point wholeBy);
// Server: takes one name or size text, and answers it.
template <std::size_t Size>
Outcome ReceiveAnnouncement(Connection& connection, TextField<Size>& field);
// Server: receives into block, after its filled bytes, whatever has arrived of the chunks that
// make up its length bytes, and after every receive answers, in one send, each chunk that it made
// whole. Returns once filled ends a chunk; a chunk begun must be whole within the idle limit.
Outcome ReceiveChunks(Connection& connection, char* block, int& filled, int length);

// Client: waits for the answer to the message just sent, exactly "OK".
Outcome AwaitAcknowledgement(Connection& connection);
// Client: waits for answers to the owed chunks sent (at most LargestWindow), exactly "OK" each,
// read as a stream: all that have arrived are counted, one split on its way once whole.
Outcome AwaitAcknowledgements(Connection& connection, int owed, int& counted);
// Client: sends one text message once nothing unasked-for waits to be received: anything there
// is OutOfStep, since the answers still to come would be taken for those of the wrong messages.
Outcome SendInStep(Connection& connection, std::string_view text);
// Client: sends one text message in step and waits for its acknowledgement.
Outcome Exchange(Connection& connection, std::string_view text);
// Client: waits for the server's first answer to arrive, until giveUpAt (TimedOut then), since a
// server busy with other clients answers only when their turn is over. notice runs once when
// nothing has come for noticeAfter.
Outcome AwaitTurn(const Connection& connection, std::chrono::milliseconds noticeAfter,
                  const std::function<void()>& notice,
                  Clock::time_point giveUpAt = Clock::time_point::max());
// Client, after the last answer: waits up to limit for the server to close. Any further byte means
// the two ends were out of step.
Outcome AwaitClose(Connection& connection, std::chrono::milliseconds limit);

extern template Outcome ReceiveAnnouncement(Connection&, NameField&);
extern template Outcome ReceiveAnnouncement(Connection&, SizeField&);
