#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "endpoint/transfer_socket.h"
#include "transfer/modes.h"
#include "transfer/protocol.h"

namespace {

// Made before main runs, so that either mode starts with the socket library up and a socket made.
TransferSocket endpoint;

// The idle limit in whole seconds, when the text is one from 1 to a day.
std::optional<int> ParseIdleLimit(std::string_view text) {
    constexpr int Day = 24 * 60 * 60;
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds < 1 || seconds > Day) {
        return std::nullopt;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.idleLimitSeconds = DefaultIdleLimitSeconds;
    // The tests shorten the idle limit here; no other setting comes from the environment.
    if (const char* idleLimit = std::getenv("FERRY_IDLE_LIMIT_SECONDS")) {
        std::optional<int> seconds = ParseIdleLimit(idleLimit);
        if (!seconds) {
            std::fprintf(stderr, "ferry: FERRY_IDLE_LIMIT_SECONDS must be 1 to 86400\n");
            return ExitUsage;
        }
        settings.idleLimitSeconds = *seconds;
    }

    if (argc == 1) {
        return RunServer(endpoint, settings);
    }
    if (argc == 2) {
        std::fprintf(stderr,
                     "usage: ferry                  receive files into the working directory\n"
                     "       ferry ADDRESS FILE     send FILE to the ferry server at ADDRESS\n");
        return ExitUsage;
    }
    return RunClient(endpoint, argv[1], argv[2], settings);
}
