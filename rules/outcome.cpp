/*
 * Turns the way an exchange ended into the text that each end reports for it. A constant table
 * pairs each outcome with a server line, a client line and a log reason, and one lookup searches
 * it by outcome value. Nothing here changes at run time, so calls share no mutable state and may
 * come in any order.
 */
#include "rules/outcome.h"

#include <algorithm>
#include <iterator>

namespace {

// Stays a plain aggregate, so that the table can be built from nested braces at compile time.
struct OutcomeRow {
    ExchangeOutcome outcome;
    OutcomeWords words;  // cppcheck-suppress unusedStructMember
};

// A failure that one end cannot meet (a read of the client's own file on the server, say) has the
// generic line of that end.
constexpr const char* ServerFailed = "Connection to client failed.\n";
// Also the client's line for failures on the server's side, such as NoRoom or WriteFailed, so the
// client's console does not show the cause.
constexpr const char* ClientFailed = "Connection to server failed.\n";
constexpr const char* ServerFailedReason = "connection to client failed";

// The strings are matched by position: server line, client line, log reason. Swapping two still
// compiles. Console lines end in a newline, log reasons do not. Rows may stand in any order, but
// of two for one outcome only the first is found.
constexpr OutcomeRow OutcomeTable[] = {
    {ExchangeOutcome::Done, {"", "", ""}},
    {ExchangeOutcome::PeerClosed,
     {"Client disconnected.\n", "Server closed the connection.\n", "client disconnected"}},
    {ExchangeOutcome::ConnectionFailed, {ServerFailed, ClientFailed, ServerFailedReason}},
    {ExchangeOutcome::TimedOut, {"Client timed out.\n", "Server timed out.\n", "client timed out"}},
    {ExchangeOutcome::UnusableName, {"Unusable file name.\n", ClientFailed, "unusable file name"}},
    {ExchangeOutcome::UnusableSize, {"Unusable file size.\n", ClientFailed, "unusable file size"}},
    {ExchangeOutcome::CannotCreate,
     {"Failed to create file.\n", ClientFailed, "failed to create file"}},
    {ExchangeOutcome::NoRoom, {"Not enough disk space.\n", ClientFailed, "not enough disk space"}},
    {ExchangeOutcome::WriteFailed,
     {"Failed to write file.\n", ClientFailed, "failed to write file"}},
    {ExchangeOutcome::ReadFailed, {ServerFailed, "Failed to read file.\n", ServerFailedReason}},
    {ExchangeOutcome::FileChanged,
     {ServerFailed, "File changed while it was sent.\n", ServerFailedReason}},
    {ExchangeOutcome::OutOfStep,
     {"Client out of step.\n", "Server answered out of step.\n", "client out of step"}},
    {ExchangeOutcome::HashMismatch,
     {"File arrived damaged.\n", "File arrived damaged.\n",
      "file arrived damaged: its hash differs from the sender's"}},
    {ExchangeOutcome::Abandoned,
     {"", "Failed to read file.\n", "the client could not read it whole"}},
    {ExchangeOutcome::NoSecret,
     {"Client holds no secret code.\n", "Server needs a secret code.\n",
      "refused: the client holds no secret code"}},
    {ExchangeOutcome::WrongSecret,
     {"Wrong secret code.\n", "Wrong secret code.\n", "refused: wrong secret code"}},
    {ExchangeOutcome::SecretPaused,
     {"Client paused after wrong codes.\n", "Server closed the connection.\n",
      "refused: its address gave wrong secret codes and must wait"}},
    {ExchangeOutcome::Unsealed, {"", "Server takes no secret code.\n", ""}},
    {ExchangeOutcome::Forged,
     {"Sealed frame did not open.\n", "Sealed frame did not open.\n",
      "a sealed frame did not open: changed, dropped or reordered on its way"}},
    {ExchangeOutcome::Refused, {"", "Server closed the connection.\n", ""}},
    {ExchangeOutcome::NotFerry, {"", "Server answered out of step.\n", ""}},
};

}  // namespace

// The pointers refer to string literals, so they stay valid for the whole run and the caller frees
// nothing. ReadFailed, for example, gives the client "Failed to read file." but the server its
// generic line.
OutcomeWords WordsFor(ExchangeOutcome outcome) {
    const auto* const row = std::find_if(
        std::begin(OutcomeTable), std::end(OutcomeTable),
        [outcome](const OutcomeRow& candidate) { return candidate.outcome == outcome; });
    // An outcome without a row gets the same words as ConnectionFailed, so the end pointer is
    // never dereferenced.
    return row != std::end(OutcomeTable)
               ? row->words
               : OutcomeWords{ServerFailed, ClientFailed, ServerFailedReason};
}
