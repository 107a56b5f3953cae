// Where a secret code comes from on each end: made afresh by a server, typed at the terminal,
// read from a private file or the environment, or given on the command line.
#pragma once

#include "rules/settings.h"

// Reads the code that the settings name, or FERRY_SECRET when they name none, and keeps only its
// key in settings; a server's --secret makes one and shows it once on standard error. False, with
// the problem told on standard error, when there is no usable code.
[[nodiscard]] bool TakeSecret(Settings& settings, bool serving);
