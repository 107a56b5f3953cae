// What the process's exit status says: one class of ending each, as scripts tell them apart.
#pragma once

#include "rules/outcome.h"

// Every file was stored or found unchanged. A server without --once ends only as its stop ends it.
inline constexpr int ExitSuccess = 0;
// The run reached its end, and some files were not stored: refused, damaged or unreadable.
inline constexpr int ExitSomeNotStored = 1;
// The command line, or what it names, cannot be used.
inline constexpr int ExitUsage = 2;
// No connection: no such host, nobody listening, no route; a server that cannot listen.
inline constexpr int ExitCannotConnect = 3;
// The server refused this client: its code, its address, or its room.
inline constexpr int ExitRefused = 4;
// The peer broke off or spoke out of step: the connection failed, timed out or carried bytes
// that are not ferry's, or a sealed frame did not open.
inline constexpr int ExitFault = 5;
// Stopped by Ctrl-C or another stop request.
inline constexpr int ExitInterrupted = 6;

// The class of an outcome that ended a connection before its end.
int ExitStatusFor(ExchangeOutcome outcome);

// How a client that a server served ended: what ended its connection (Done for an orderly end), and
// whether a file it sent was not stored.
struct ClientEnding {
    ExchangeOutcome outcome = ExchangeOutcome::Done;
    bool someNotStored = false;
};

// The class of a client's ending, which a server that serves one client exits with.
int ExitStatusFor(const ClientEnding& ending);
