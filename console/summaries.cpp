/*
 * Builds the sentences shown to a person from plain values and returns them as strings, without
 * writing anything or keeping state. BytesText, ClockText and RateText format the amounts that the
 * stored, sent and totals lines share. ListeningLine and KeptLine instead choose their wording
 * from the flags and kinds they are given. Each finished line ends with its own newline, so
 * callers add none.
 */
#include "console/summaries.h"

#include <cstdio>
#include <iterator>

#include "rules/log_text.h"

std::string BytesText(double bytes) {
    char text[32];
    // From 1023.5 on, rounding to whole bytes would print "1024 B", so such values go on to KiB.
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
        // For example, 1048550 bytes are about 1023.97 KiB, so one more division makes them "1.0
        // MiB". The last unit is never left, however large the value.
        value /= 1024.0;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

namespace {

// Minutes and seconds, as scp shows them; hours in front once there are any.
std::string ClockText(double seconds) {
    // Rounds to the nearest second before splitting, so that 59.6 becomes 60 and prints "01:00"
    // rather than "00:60". Negative times count as zero.
    const auto whole = static_cast<long long>(seconds < 0 ? 0 : seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        // Minutes are taken modulo 60 only here: 3725 seconds give 1, 62 % 60 = 2 and 5, printed
        // as "1:02:05".
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

// The average rate; none for a time too short to measure.
std::string RateText(std::int64_t bytes, double seconds) {
    // This also keeps a zero or negative time out of the division below.
    if (seconds < 0.001) {
        return "-";
    }
    return BytesText(static_cast<double>(bytes) / seconds) + "/s";
}

}  // namespace

std::string ListeningLine(int port, const std::vector<std::string>& addresses,
                          std::string_view directory, const ServerAccess& access) {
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
    // With a code required, the lines about who may store files do not apply, so the text ends
    // here.
    if (access.codeRequired) {
        return line + "ferry: only clients that prove they hold the secret code are served\n";
    }
    line += access.networksLimited ? "ferry: any client in the networks that --allow names"
                                   : "ferry: anyone who can reach this port";
    line += " can store files there; ";
    // The hint to add --secret is given only when the server could take a code.
    line += access.takesNoCode ? "--legacy takes no code (without it, --secret requires one)\n"
                               : "start it with --secret to require a code\n";
    return line;
}

std::string StoredLine(std::string_view name, std::int64_t size, std::string_view client,
                       double seconds) {
    char amounts[96];
    if (size < 1024) {
        // Below 1024 the exact count says it all; from there on both forms appear, as in "1.5 KiB
        // (1536 bytes)".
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

std::string SentLine(std::string_view name, std::int64_t size, std::int64_t wireBytes,
                     double seconds) {
    // Size and rate come from different counts. A 10 MiB file resumed with 1 MiB still to send,
    // taking 2 seconds, shows "10.0 MiB" but "512.0 KiB/s".
    return ShownText(name) + "  100%  " + BytesText(static_cast<double>(size)) + "  " +
           RateText(wireBytes, seconds) + "  " + ClockText(seconds) + "\n";
}

std::string TotalsLine(int files, std::int64_t bytes, double seconds) {
    // The plural is fixed, so this suits two files or more; SentFiles::Close calls it only then.
    return std::to_string(files) + " files, " + BytesText(static_cast<double>(bytes)) + " in " +
           ClockText(seconds) + ", " + RateText(bytes, seconds) + "\n";
}

std::string KeptLine(const KeptWords& kept) {
    // Gives "3 of 10", or just "3" while the total is still 0, meaning unknown.
    const std::string answered =
        std::to_string(kept.done) + (kept.total > 0 ? " of " + std::to_string(kept.total) : "");
    const std::string current = ShownText(kept.current);
    switch (kept.kind) {
    case KeptWords::Kind::DryRun:
        return "ferry: a dry run sends nothing\n";
    case KeptWords::Kind::Lockstep:
        // Nothing answered and no file under way means nothing was sent, so the break leads to the
        // closing sentence shared with Unknown.
        if (kept.done == 0 && kept.current.empty()) {
            break;
        }
        // The verb follows the total, not the number done: "1 of 1 file was" but "1 of 10 files
        // were".
        return "ferry: " + answered + (kept.total == 1 ? " file was" : " files were") +
               " stored; the same command sends them all again\n";
    case KeptWords::Kind::Session:
    case KeptWords::Kind::SessionWithResume: {
        if (kept.done == 0 && kept.current.empty()) {
            // A file under way is enough to pass this test, so the line may say "0 of 10 answered"
            // and still tell what becomes of the partial file.
            break;
        }
        std::string line =
            "ferry: the server keeps each file that arrived whole (" + answered + " answered)";
        if (kept.current.empty()) {
            return line + "; the same command sends the rest\n";
        }
        // Only the kind with resume promises that the partial file is kept; here the named file
        // has to be sent again from its start.
        if (kept.kind == KeptWords::Kind::Session) {
            return line + ", but not what arrived of " + current +
                   "; the same command sends them all again\n";
        }
        return line + " and what arrived of " + current +
               "; the same command resumes it and sends the rest\n";
    }
    case KeptWords::Kind::Unknown:
        break;
    }
    return "ferry: nothing was sent; the same command sends it all\n";
}
