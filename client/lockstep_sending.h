// The client's half of the lockstep protocol.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "console/client_report.h"
#include "net/connection.h"
#include "rules/outcome.h"
#include "rules/settings.h"

// Client half of one file exchange, for an open regular file of the given size, with up to window
// chunks sent ahead of their answers.
Outcome SendFile(Connection& connection, std::FILE* file, std::string_view baseName,
                 std::int64_t size, int window);
// Sends the files in the lockstep protocol, with the window the user asked for; the result is the
// process's exit status.
int SendInLockstep(Connection& connection, const Settings& settings, ClientReport& report);
// A dry run with a server of the basic protocol, which cannot say what it holds: every file would
// go whole. The server is sent nothing of the run, only the end of the conversation that the
// hello began (with --legacy, nothing at all); the result is the process's exit status.
int DryRunInLockstep(Connection& connection, const Settings& settings, ClientReport& report);
