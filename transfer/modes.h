#pragma once

#include <cstdint>
#include <cstdio>

#include "endpoint/connection.h"
#include "endpoint/transfer_socket.h"
#include "transfer/command_line.h"
#include "transfer/incoming_file.h"
#include "transfer/messages.h"
#include "transfer/outcome.h"

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

// Listens and serves clients one after another; returns only when it cannot listen or store.
int RunServer(TransferSocket& endpoint, const Settings& settings);
// Serves the accepted client until it ends the connection, is gone, or cannot be served, from its
// first command on, received already.
void ServeClient(Connection& connection, const Settings& settings,
                 const CommandField& firstCommand);
// Serves a client that asked for ferry's own session in its hello, answered already, from the
// server's Welcome on; with a secret code, the client's tries are counted in tries when given.
class CodeTries;
void ServeSession(Connection& connection, const Settings& settings, int clientVersion,
                  CodeTries* tries = nullptr);
// The same for a client whose first command is still to come.
void ServeClient(Connection& connection, const Settings& settings);
// Server half of one file exchange: takes the announced name into nameField and receives the file
// into file, which holds it, whole, until the caller stores it; with keep it is to be stored beside
// an entry of its name.
Outcome ReceiveFile(Connection& connection, NameField& nameField, IncomingFile& file, bool keep);

// Sends the files on one connection; the result is the process's exit status.
int RunClient(TransferSocket& endpoint, const Settings& settings);
// Sends the files in ferry's own session, once the server has answered the hello as a ferry
// server; the result is the process's exit status.
int SendInSession(Connection& connection, const Settings& settings, Clock::time_point started);
// Client half of one file exchange, for an open regular file of the given size, with up to window
// chunks sent ahead of their answers.
Outcome SendFile(Connection& connection, std::FILE* file, std::string_view baseName,
                 std::int64_t size, int window);
