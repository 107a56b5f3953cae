#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rules/addresses.h"

// What --verbose tells about one client on standard error: one line per event, the UTC time, the
// client's address and port, and what happened, each after the console line it belongs to.
// Writes nothing when not enabled.
class ActivityLog {
public:
    ActivityLog(bool enabled, const ClientEndpoint& client);

    void Say(std::string_view what) const;
    // "stored NAME SIZE bytes in SECONDS s"
    void Stored(std::string_view name, std::int64_t size,
                std::chrono::steady_clock::duration took) const;

private:
    bool enabled;
    std::string client;
};

// A line of the server's own, about no client: the time and what happened.
void LogServerActivity(bool enabled, std::string_view what);
