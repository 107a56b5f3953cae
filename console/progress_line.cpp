#include "console/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "console/columns.h"
#include "console/summaries.h"
#include "rules/log_text.h"

void RateEstimator::Add(Duration time, std::int64_t bytesDone) {
    newest = {time, bytesDone};
    const int newestKept = (nextKept + KeptCapacity - 1) % KeptCapacity;
    // The very first sample stays as well: until the window is full, the rate runs from it.
    if (keptCount > 1 && time / KeptSpacing == kept[newestKept].time / KeptSpacing) {
        kept[newestKept] = newest;
        return;
    }
    kept[nextKept] = newest;
    nextKept = (nextKept + 1) % KeptCapacity;
    keptCount = std::min(keptCount + 1, KeptCapacity);
}

std::optional<double> RateEstimator::BytesPerSecond() const {
    if (keptCount == 0) {
        return std::nullopt;
    }
    const int oldestKept = keptCount < KeptCapacity ? 0 : nextKept;
    Sample from = kept[oldestKept];
    for (int age = 1; age <= keptCount; ++age) {
        const Sample& sample = kept[(nextKept + KeptCapacity - age) % KeptCapacity];
        if (newest.time - sample.time >= Window) {
            from = sample;
            break;
        }
    }
    const Duration span = newest.time - from.time;
    if (span < MinimumSpan) {
        return std::nullopt;
    }
    return static_cast<double>(newest.bytes - from.bytes) /
           std::chrono::duration<double>(span).count();
}

namespace {

// 100 only once everything is done, however close to it a large transfer gets.
int Percent(std::int64_t done, std::int64_t total) {
    if (done >= total) {
        return 100;
    }
    if (done <= 0) {
        return 0;
    }
    const double share = static_cast<double>(done) / static_cast<double>(total);
    return std::min(99, static_cast<int>(share * 100.0));
}

// "m:ss left" below an hour, then "h:mm:ss left"; beyond 99 hours the figure means nothing.
std::string TimeLeftText(double seconds) {
    constexpr double mostShown = 100.0 * 3600.0;
    char text[32];
    if (seconds >= mostShown) {
        return ">99 h left";
    }
    const long long whole = static_cast<long long>(std::ceil(seconds));
    if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld left", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld left", whole / 3600, whole / 60 % 60,
                      whole % 60);
    }
    return text;
}

// The rate and the time left, each set off by two blanks: neither without a rate, and no time
// left at a rate of 0.
struct Pace {
    std::string rate;
    std::string timeLeft;
};

Pace PaceTexts(std::int64_t done, std::int64_t total, std::optional<double> bytesPerSecond) {
    Pace pace;
    if (bytesPerSecond && *bytesPerSecond >= 0.0) {
        pace.rate = "  " + BytesText(*bytesPerSecond) + "/s";
        if (*bytesPerSecond > 0.0) {
            const double left = static_cast<double>(std::max<std::int64_t>(total - done, 0));
            pace.timeLeft = "  " + TimeLeftText(left / *bytesPerSecond);
        }
    }
    return pace;
}

// The first of the candidate lines, from the most to the least said, that stays short of the last
// column of a terminal width columns wide.
std::string FirstFitting(const std::vector<std::string>& candidates, int width) {
    const std::size_t columns = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
    const auto fitting = std::find_if(
        candidates.begin(), candidates.end(),
        [columns](const std::string& candidate) { return candidate.size() <= columns; });
    return fitting != candidates.end() ? *fitting : std::string();
}

}  // namespace

std::string FormatProgress(std::int64_t done, std::int64_t total,
                           std::optional<double> bytesPerSecond, int width) {
    char percentText[16];
    std::snprintf(percentText, sizeof percentText, "%3d%%", Percent(done, total));
    const std::string doneText = BytesText(static_cast<double>(done));
    const std::string withTotal = doneText + " of " + BytesText(static_cast<double>(total));
    const Pace pace = PaceTexts(done, total, bytesPerSecond);
    const std::string percentOnly = percentText + std::strspn(percentText, " ");
    return FirstFitting(
        {
            withTotal + "  " + percentText + pace.rate + pace.timeLeft,
            withTotal + "  " + percentText + pace.rate,
            withTotal + "  " + percentText,
            doneText + "  " + percentText,
            percentOnly,
        },
        width);
}

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A path as the run's line shows it, in at most columns: escaped, and cut at the front behind
// "..." where it is wider, between characters and never inside an escape; empty where the cut
// would leave fewer than RunNameColumns.
std::string FittedName(std::string_view path, int room) {
    std::string shown = ShownText(path);
    struct Piece {
        std::size_t offset;
        int columns;
    };
    std::vector<Piece> pieces;
    int width = 0;
    for (std::size_t offset = 0; offset < shown.size();) {
        const std::string_view rest = std::string_view(shown).substr(offset);
        const bool escape = rest.size() >= 4 && rest[0] == '\\' && rest[1] == 'x' &&
                            IsHexDigit(rest[2]) && IsHexDigit(rest[3]);
        const columns::Character character =
            escape ? columns::Character{4, 4} : columns::First(rest);
        pieces.push_back({offset, character.columns});
        width += character.columns;
        offset += character.length;
    }
    if (width <= room) {
        return shown;
    }
    if (room < RunNameColumns) {
        return {};
    }
    constexpr std::string_view cut = "...";
    int kept = 0;
    std::size_t from = shown.size();
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        if (kept + piece->columns > room - static_cast<int>(cut.size())) {
            break;
        }
        kept += piece->columns;
        from = piece->offset;
    }
    return std::string(cut) + shown.substr(from);
}

}  // namespace

std::string FormatRunProgress(const RunProgress& progress, int width) {
    const std::string filesText = std::to_string(progress.filesDone) + "/" +
                                  std::to_string(progress.filesTotal) +
                                  (progress.filesTotal == 1 ? " file" : " files");
    // Empty files and directories have no bytes: then they are what is done.
    const int percent = progress.bytesTotal > 0 ? Percent(progress.bytesDone, progress.bytesTotal)
                                                : Percent(progress.filesDone, progress.filesTotal);
    char percentText[16];
    std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
    const std::string doneText = BytesText(static_cast<double>(progress.bytesDone));
    const std::string withTotal =
        doneText + " of " + BytesText(static_cast<double>(progress.bytesTotal));
    const Pace pace = PaceTexts(progress.bytesDone, progress.bytesTotal, progress.bytesPerSecond);

    const std::size_t columns = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
    const std::string full =
        filesText + "  " + withTotal + "  " + percentText + pace.rate + pace.timeLeft;
    if (!progress.current.empty() && full.size() + 2 < columns) {
        const std::string name =
            FittedName(progress.current, static_cast<int>(columns - full.size() - 2));
        if (!name.empty()) {
            return full + "  " + name;
        }
    }
    const std::string percentOnly = percentText + std::strspn(percentText, " ");
    return FirstFitting(
        {
            full,
            filesText + "  " + withTotal + "  " + percentText + pace.rate,
            filesText + "  " + withTotal + "  " + percentText,
            filesText + "  " + doneText + "  " + percentText,
            filesText + "  " + percentText,
            percentOnly,
        },
        width);
}

namespace {

// Tenths of a second below a minute, then whole seconds as a clock shows them.
std::string DurationText(double seconds) {
    char text[32];
    if (seconds < 59.95) {
        std::snprintf(text, sizeof text, "%.1f s", std::max(seconds, 0.0));
        return text;
    }
    const auto whole = static_cast<long long>(std::llround(seconds));
    if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    }
    return text;
}

}  // namespace

namespace {

// What a summary says after its count of files: " (2 resumed), 3 unchanged, 1 failed", each part
// only when there are any, the failures in failedWord.
std::string CountsText(const RunSummary& summary, const char* failedWord) {
    std::string text;
    if (summary.resumed > 0) {
        text += " (" + std::to_string(summary.resumed) + " resumed)";
    }
    if (summary.skipped > 0) {
        text += ", " + std::to_string(summary.skipped) + " unchanged";
    }
    if (summary.failed > 0) {
        text += ", " + std::to_string(summary.failed) + " " + failedWord;
    }
    return text;
}

}  // namespace

std::string RunSummaryLine(const RunSummary& summary) {
    return "ferry: " + std::to_string(summary.sent) +
           (summary.sent == 1 ? " file sent" : " files sent") + CountsText(summary, "failed") +
           "; " + BytesText(static_cast<double>(summary.wireBytes)) + " on the wire in " +
           DurationText(summary.seconds) + "\n";
}

std::string DryRunSummaryLine(const RunSummary& summary) {
    return "ferry: dry run: " + std::to_string(summary.sent) +
           (summary.sent == 1 ? " file would be sent" : " files would be sent") +
           CountsText(summary, "refused") + "; " +
           BytesText(static_cast<double>(summary.wireBytes)) + " to send\n";
}
