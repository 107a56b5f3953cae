#pragma once

// How one step of an exchange ended; every value but Done ends the connection.
enum class ExchangeOutcome {
    Done,
    PeerClosed,
    ConnectionFailed,
    TimedOut,
    UnusableName,
    UnusableSize,
    CannotCreate,
    // The announced size is more than the disk has free.
    NoRoom,
    WriteFailed,
    ReadFailed,
    // The file grew past its announced size while it was sent, so what went was not all of it.
    FileChanged,
    // The peer's bytes do not fit the exchange: the two ends no longer agree where a message ends.
    OutOfStep,
    // In ferry's own session: the bytes that arrived are not those that were sent, by their hash.
    HashMismatch,
    // In ferry's own session: the client could not read the file whole, and dropped it.
    Abandoned,
    // A server with a secret code and a client that holds none, or proves none.
    NoSecret,
    // The client's code is not the server's; or, to the client, the server's answer does not
    // prove the code.
    WrongSecret,
    // The client's address has given wrong codes, and must wait before it may try again.
    SecretPaused,
    // A client with a code and a server that takes none: nothing goes in the clear.
    Unsealed,
    // A sealed frame that does not open: changed, dropped, reordered or made up on its way.
    Forged,
    // To the client: the server told it why it will not serve it (its address, its room).
    Refused,
    // To the client: the peer's first bytes are another service's, not ferry's.
    NotFerry,
};

// An outcome with the system's error number that came with it (0 when none did). Never dropped.
// (clang-format 14 takes the attribute for the start of an initializer, hence the markers.)
// clang-format off
struct [[nodiscard]] Outcome {
    ExchangeOutcome kind = ExchangeOutcome::Done;
    int systemError = 0;

    bool IsDone() const { return kind == ExchangeOutcome::Done; }
};
// clang-format on

// What each end says of an outcome that ended a connection: the server's and the client's console
// line, and the server's --verbose word for it.
struct OutcomeWords {
    const char* serverLine;
    const char* clientLine;
    const char* logReason;
};

OutcomeWords WordsFor(ExchangeOutcome outcome);
