// The server's half of ferry's own session.
#pragma once

#include "net/connection.h"
#include "rules/exit_status.h"
#include "rules/settings.h"

class CodeTries;

// Serves a client that asked for ferry's own session in its hello, answered already, from the
// server's Welcome on; with a secret code, the client's tries are counted in tries when given.
// How the client ended.
[[nodiscard]] ClientEnding ServeSession(Connection& connection, const Settings& settings,
                                        int clientVersion, CodeTries* tries = nullptr);
