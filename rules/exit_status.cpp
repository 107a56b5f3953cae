/*
 * Turns the way an exchange or a served client ended into the process's exit status.
 */
#include "rules/exit_status.h"

int ExitStatusFor(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::Done:
        return ExitSuccess;
    // What failed was one file: the server's disk or name, or the client's own read of it.
    case ExchangeOutcome::UnusableName:
    case ExchangeOutcome::UnusableSize:
    case ExchangeOutcome::CannotCreate:
    case ExchangeOutcome::NoRoom:
    case ExchangeOutcome::WriteFailed:
    case ExchangeOutcome::ReadFailed:
    case ExchangeOutcome::FileChanged:
    case ExchangeOutcome::HashMismatch:
    case ExchangeOutcome::Abandoned:
        return ExitSomeNotStored;
    case ExchangeOutcome::NoSecret:
    case ExchangeOutcome::WrongSecret:
    case ExchangeOutcome::SecretPaused:
    case ExchangeOutcome::Unsealed:
    case ExchangeOutcome::Refused:
        return ExitRefused;
    case ExchangeOutcome::PeerClosed:
    case ExchangeOutcome::ConnectionFailed:
    case ExchangeOutcome::TimedOut:
    case ExchangeOutcome::OutOfStep:
    case ExchangeOutcome::Forged:
    case ExchangeOutcome::NotFerry:
        return ExitFault;
    }
    // Only a value that no case lists gets here, and it counts as a fault, not as success. Without
    // a default label, compilers can warn of an outcome the switch leaves out.
    return ExitFault;
}

int ExitStatusFor(const ClientEnding& ending) {
    // What ended the connection outweighs the files: TimedOut with someNotStored set gives
    // ExitFault, not ExitSomeNotStored.
    if (ending.outcome != ExchangeOutcome::Done) {
        return ExitStatusFor(ending.outcome);
    }
    return ending.someNotStored ? ExitSomeNotStored : ExitSuccess;
}
