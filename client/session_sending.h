// The client's half of ferry's own session.
#pragma once

#include "console/client_report.h"
#include "net/connection.h"
#include "rules/settings.h"

// Sends the files in ferry's own session, once the server has answered the hello as a ferry
// server; the result is the process's exit status.
int SendInSession(Connection& connection, const Settings& settings, ClientReport& report);
