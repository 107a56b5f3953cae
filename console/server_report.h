// What the server says of one client's connection, on the console (or with --json in JSON lines)
// and in the --verbose log: the end of each file and of the connection, each written in this one
// place.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/activity_log.h"
#include "rules/addresses.h"
#include "rules/exit_status.h"
#include "rules/outcome.h"
#include "rules/settings.h"

// What is known of a file that was not stored, for the words that say why.
struct NotStoredDetail {
    std::int64_t size = 0;
    std::optional<std::uint64_t> freeSpace;
    // The file-size limit that the size is beyond, if it is.
    std::optional<std::uint64_t> sizeLimit;
    // How long it was on its way in, and whether it went on from a partial file.
    std::chrono::steady_clock::duration took{0};
    bool resumed = false;
};

// A whole file, stored.
struct ReceivedFile {
    // The path it is stored under, as lines show it.
    std::string_view shownPath;
    std::int64_t size = 0;
    std::chrono::steady_clock::duration took{0};
    // It went on from a partial file that an earlier transfer left.
    bool resumed = false;
    // Its content's 128-bit hash, where the protocol checked one.
    std::optional<std::array<std::uint8_t, 16>> hash;
};

// One for each client that the server speaks of, for as long as it does: while there are more than
// one, each console line names its client. One thread at a time calls a report, which keeps how its
// client ended.
class ServerReport {
public:
    // The settings' verbose and json choose where it speaks.
    ServerReport(const Settings& settings, const ClientEndpoint& client);
    ~ServerReport();
    ServerReport(const ServerReport&) = delete;
    ServerReport& operator=(const ServerReport&) = delete;

    // How many clients the server speaks of now, this process's reports.
    static int Live();

    const ActivityLog& Log() const { return log; }
    // The client's connection, accepted: its console line and its verbose line.
    void Connected() const;
    // A whole file stored: the console line (or its JSON line), the verbose line, and at a
    // terminal a line for a person.
    void Stored(const ReceivedFile& file) const;
    // A file not stored, once what had arrived of it is removed: the console line (or its JSON
    // line, which names the path as the client gave it), what that line cannot say on standard
    // error, and the verbose line (logged after logPrefix). The reason, for a client that can
    // take one.
    std::string NotStored(std::string_view path, std::string_view logPrefix, const Outcome& why,
                          const NotStoredDetail& detail = {}) const;
    // In lockstep, a file that cannot be received ends the connection: what NotStored says of it
    // when its own failure did (a name or the disk), what Ended says when the connection's did.
    void EndedOverFile(std::string_view path, const Outcome& why,
                       const NotStoredDetail& detail) const;
    // The verbose lines of a file that the server holds unchanged (and so asks not for, or with
    // --keep stores no copy of), that goes on from a partial file, or that its client gave up.
    void Unchanged(std::string_view path, bool compared) const;
    void Resumes(std::string_view path, std::int64_t offset) const;
    void Abandoned(std::string_view path, const NotStoredDetail& detail = {}) const;
    // The reason NotStored gives, without saying anything.
    static std::string NotStoredReason(const Outcome& why, const NotStoredDetail& detail = {});
    // The connection's end over an outcome: its console line and its verbose line.
    void Ended(ExchangeOutcome outcome) const;
    // The connection's end in order.
    void EndedInOrder() const;
    // How the client ended, as said so far.
    const ClientEnding& Ending() const { return ending; }

private:
    // A console line, and the client it belongs to when others are served at the same time; none
    // with --json.
    void Line(const char* line) const;
    // What a --json line says of a file.
    struct FileEvent {
        bool stored = false;
        std::string_view path;
        std::int64_t size = 0;
        std::chrono::steady_clock::duration took{0};
        bool resumed = false;
        std::optional<std::array<std::uint8_t, 16>> hash;
        // Why a file was not stored.
        std::optional<std::string> reason;
    };
    // The --json line of a file stored or not stored.
    void FileLine(const FileEvent& event) const;

    ActivityLog log;
    bool verbose;
    bool json;
    ClientEndpoint client;
    mutable ClientEnding ending;
};
