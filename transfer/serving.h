// What the server does and says for each file alike, whichever conversation brought it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/connection.h"
#include "transfer/activity_log.h"
#include "transfer/command_line.h"
#include "transfer/incoming_file.h"
#include "transfer/outcome.h"

// The name to store an announced file under, from the name the rules leave of it: none when that
// is unusable, is the server's own, or (without keep) is a directory, which would fail the file
// only once it had arrived whole.
std::optional<std::string> NameToStore(const std::optional<std::string>& stored, bool keep);

// Says that a file could not be received, and removes what of it had arrived before the lines that
// say so: the console line, what that line cannot say on standard error, and the verbose line
// (logged after "ended: " or after the file's name). The reason, for a client that can take one.
std::string TellRefusal(const ActivityLog& log, std::string_view logPrefix, const Outcome& outcome,
                        std::unique_ptr<IncomingFile> file);

// Puts a whole file in place and says so (the console line, the verbose line, and at a terminal a
// line for a person): the name it is stored under, or none, with nothing said, when it could not
// be stored.
std::optional<std::string> StoreAndTell(const ActivityLog& log, const Connection& connection,
                                        const Settings& settings,
                                        std::unique_ptr<IncomingFile> file);
