#pragma once

#include "net/transfer_socket.h"
#include "rules/settings.h"

// Listens and serves clients one after another; returns only when it cannot listen or store.
int RunServer(TransferSocket& endpoint, const Settings& settings);
