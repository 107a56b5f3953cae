// The receiving half of the lockstep protocol: a client served command by command.
#pragma once

#include "lockstep/messages.h"
#include "net/connection.h"
#include "rules/exit_status.h"
#include "rules/outcome.h"
#include "rules/settings.h"
#include "store/incoming_file.h"

// Serves the accepted client until it ends the connection, is gone, or cannot be served, from its
// first command on, received already; how it ended.
[[nodiscard]] ClientEnding ServeClient(Connection& connection, const Settings& settings,
                                       const CommandField& firstCommand);
// The same for a client whose first command is still to come.
[[nodiscard]] ClientEnding ServeClient(Connection& connection, const Settings& settings);
// Server half of one file exchange: takes the announced name into nameField and receives the file
// into file, which holds it, whole, until the caller stores it; with keep it is to be stored beside
// an entry of its name.
Outcome ReceiveFile(Connection& connection, NameField& nameField, IncomingFile& file, bool keep);
