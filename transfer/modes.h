#pragma once

#include "endpoint/transfer_socket.h"

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

// What the command line chose; every mode takes its settings from here and nowhere else.
struct Settings {
    int idleLimitSeconds = 0;
};

// Listens and serves clients one after another; returns only when it cannot listen.
int RunServer(TransferSocket& endpoint, const Settings& settings);
// Serves the accepted client until it ends the connection, is gone, or cannot be served.
void ServeClient(TransferSocket& endpoint);
// Sends one file; the result is the process's exit status.
int RunClient(TransferSocket& endpoint, const char* address, const char* path,
              const Settings& settings);
