#pragma once

#include "endpoint/transfer_socket.h"
#include "transfer/command_line.h"

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

// Listens and serves clients one after another; returns only when it cannot listen or store.
int RunServer(TransferSocket& endpoint, const Settings& settings);
// Serves the accepted client until it ends the connection, is gone, or cannot be served.
void ServeClient(TransferSocket& endpoint, const Settings& settings);
// Sends the files on one connection; the result is the process's exit status.
int RunClient(TransferSocket& endpoint, const Settings& settings);
