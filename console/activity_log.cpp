#include "console/activity_log.h"

#include <cstdio>

#include "console/console.h"
#include "rules/addresses.h"
#include "rules/log_text.h"

namespace {

// Written whole in one call and flushed at once (Windows buffers a standard error that is a pipe),
// so that lines stay apart and in order in a journal that others write too; through the console
// layer, so that a Windows console shows names as characters.
void WriteLine(std::string_view who, std::string_view what) {
    std::string line = UtcTimeText(std::chrono::system_clock::now());
    if (!who.empty()) {
        line += ' ';
        line += who;
    }
    line += ' ';
    line += what;
    line += '\n';
    Explain("%s", line.c_str());
}

}  // namespace

ActivityLog::ActivityLog(bool enabled, const ClientEndpoint& client)
    : enabled(enabled), client(enabled ? EndpointText(client) : std::string()) {}

void ActivityLog::Say(std::string_view what) const {
    if (enabled) {
        WriteLine(client, what);
    }
}

void ActivityLog::Stored(std::string_view name, std::int64_t size,
                         std::chrono::steady_clock::duration took) const {
    if (!enabled) {
        return;
    }
    const double seconds = std::chrono::duration<double>(took).count();
    char amounts[64];
    std::snprintf(amounts, sizeof amounts, " %lld bytes in %.2f s", static_cast<long long>(size),
                  seconds);
    WriteLine(client, "stored " + LoggedName(name) + amounts);
}

void LogServerActivity(bool enabled, std::string_view what) {
    if (enabled) {
        WriteLine({}, what);
    }
}
