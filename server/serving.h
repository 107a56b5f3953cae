// What the server does and says for each file alike, whichever conversation brought it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "console/activity_log.h"
#include "net/connection.h"
#include "platform/folder.h"
#include "rules/outcome.h"
#include "store/incoming_file.h"

// Whether a partial file last written at that time (nanoseconds since 1970 UTC) has waited longer
// than PartialFileLifetime for its transfer to be resumed.
bool IsExpiredPartial(std::int64_t modifiedNanoseconds);

// Removes from the directory what no server will take up again: temporary files that a server
// stopped hard left, and partial files that have expired; a file that any server holds is left.
void SweepLeftovers(const platform::Folder& folder, bool verbose);

// The name to store an announced file under, from the name the rules leave of it: none when that
// is unusable, is the server's own, or (without keep) is a directory, which would fail the file
// only once it had arrived whole.
std::optional<std::string> NameToStore(const std::optional<std::string>& stored, bool keep);

// Says that a file could not be received, and removes what of it had arrived before the lines that
// say so: the console line, what that line cannot say on standard error, and the verbose line
// (logged after "ended: " or after the file's name). The reason, for a client that can take one.
std::string TellRefusal(const ActivityLog& log, std::string_view logPrefix, const Outcome& outcome,
                        std::unique_ptr<IncomingFile> file);

// Says that a whole file is stored, as StoreAndTell does once it has put it in place: the path it
// is stored under.
std::string TellStored(const ActivityLog& log, const Connection& connection,
                       const Settings& settings, std::unique_ptr<IncomingFile> file);

// Puts a whole file in place with its time and executable bits and says so (the console line, the
// verbose line, and at a terminal a line for a person): the path it is stored under, or none, with
// nothing said, when it could not be stored.
std::optional<std::string> StoreAndTell(const ActivityLog& log, const Connection& connection,
                                        const Settings& settings,
                                        std::unique_ptr<IncomingFile> file,
                                        std::optional<std::int64_t> modifiedNanoseconds = {},
                                        unsigned permissions = 0);
