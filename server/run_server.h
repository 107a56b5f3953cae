#pragma once

#include "net/transfer_socket.h"
#include "rules/settings.h"

// Listens and serves clients as they come, up to the settings' bound at once (one at a time with
// legacy); returns only when it cannot listen or store, or will not serve its directory without a
// code. With once, it serves the first client whose turn comes and returns that client's exit
// status.
int RunServer(TransferSocket& endpoint, const Settings& given);
