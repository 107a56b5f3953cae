#pragma once

#include "net/transfer_socket.h"
#include "rules/settings.h"

// Sends the files on one connection; the result is the process's exit status.
int RunClient(TransferSocket& endpoint, const Settings& settings);
