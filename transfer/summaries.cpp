/*
 * Builds text for people to read and returns it as strings, printing nothing and keeping no state.
 * The two sentence builders end their line with a newline, while the size formatter returns a bare
 * amount that the stored-file line embeds.
 */
#include "transfer/summaries.h"

#include <cstdio>
#include <iterator>

std::string BytesText(double bytes) {
    char text[32];
    // From 1023.5 on, rounding to whole bytes would print "1024 B", so such values go on to "1.0
    // KiB".
    if (bytes < 1023.5) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
        return text;
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    constexpr int lastUnit = static_cast<int>(std::size(units)) - 1;
    double value = bytes / 1024.0;
    int unit = 0;
    // From 1023.95 on, one decimal would print "1024.0" of the smaller unit.
    while (value >= 1023.95 && unit < lastUnit) {
        // 1048576 bytes start as 1024.0 KiB, pass the limit and become 1.0 MiB; beyond EiB the
        // number just grows.
        value /= 1024.0;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string ListeningLine(int port, const std::vector<std::string>& addresses,
                          std::string_view directory) {
    std::string line = "ferry: listening on port " + std::to_string(port);
    if (addresses.empty()) {
        // Only loopback is up: nobody else can reach the server yet.
        line += " of this computer alone (no network interface is up)";
    } else {
        line += " at ";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            line += (i == 0 ? "" : ", ") + addresses[i];
        }
    }
    line += "; files go to ";
    line += directory;
    line += "; Ctrl-C stops it\n";
    return line;
}

std::string StoredLine(std::string_view name, std::int64_t size, std::string_view client,
                       double seconds) {
    char amounts[96];
    // Below 1024 the exact count is enough; 1536 gives "1.5 KiB (1536 bytes)".
    if (size < 1024) {
        std::snprintf(amounts, sizeof amounts, "%lld bytes", static_cast<long long>(size));
    } else {
        std::snprintf(amounts, sizeof amounts, "%s (%lld bytes)",
                      BytesText(static_cast<double>(size)).c_str(), static_cast<long long>(size));
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.2f s", seconds);
    return "ferry: stored " + std::string(name) + ", " + amounts + ", from " + std::string(client) +
           " in " + took + "\n";
}
