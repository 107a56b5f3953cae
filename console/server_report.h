// What the server says of one client's connection, on the console and in the --verbose log: the
// end of each file and of the connection, each written in this one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/activity_log.h"
#include "rules/addresses.h"
#include "rules/outcome.h"

// What is known of a file that was not stored, for the words that say why.
struct NotStoredDetail {
    std::int64_t size = 0;
    std::optional<std::uint64_t> freeSpace;
    // The file-size limit that the size is beyond, if it is.
    std::optional<std::uint64_t> sizeLimit;
};

// One for each client that the server speaks of, for as long as it does: while there are more than
// one, each console line names its client.
class ServerReport {
public:
    ServerReport(bool verbose, const ClientEndpoint& client);
    ~ServerReport();
    ServerReport(const ServerReport&) = delete;
    ServerReport& operator=(const ServerReport&) = delete;

    // How many clients the server speaks of now, this process's reports.
    static int Live();

    const ActivityLog& Log() const { return log; }
    // The client's connection, accepted: its console line and its verbose line.
    void Connected() const;
    // A whole file stored under the path shown: the console line, the verbose line, and at a
    // terminal a line for a person.
    void Stored(std::string_view shownPath, std::int64_t size,
                std::chrono::steady_clock::duration took) const;
    // A file not stored, once what had arrived of it is removed: the console line, what that line
    // cannot say on standard error, and the verbose line (logged after logPrefix). The reason, for
    // a client that can take one.
    std::string NotStored(std::string_view logPrefix, const Outcome& why,
                          const NotStoredDetail& detail = {}) const;
    // The verbose lines of a file that the server holds unchanged (and so asks not for, or with
    // --keep stores no copy of), that goes on from a partial file, or that its client gave up.
    void Unchanged(std::string_view path, bool compared) const;
    void Resumes(std::string_view path, std::int64_t offset) const;
    void Abandoned(std::string_view path) const;
    // The reason NotStored gives, without saying anything.
    static std::string NotStoredReason(const Outcome& why, const NotStoredDetail& detail = {});
    // The connection's end over an outcome: its console line and its verbose line.
    void Ended(ExchangeOutcome outcome) const;
    // The connection's end in order.
    void EndedInOrder() const;

private:
    // A console line, and the client it belongs to when others are served at the same time.
    void Line(const char* line) const;

    ActivityLog log;
    bool verbose;
    ClientEndpoint client;
};
