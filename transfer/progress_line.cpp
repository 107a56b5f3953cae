#include "transfer/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "transfer/summaries.h"

// Time is cut into spacings of 625 ms (5 s / 8). Once two samples are kept, one at 1.80 s replaces
// one at 1.30 s, as both lie in spacing 2; one at 1.90 s lies in spacing 3 and takes a new slot.
void RateEstimator::Add(Duration time, std::int64_t bytesDone) {
    newest = {time, bytesDone};
    // Adding KeptCapacity keeps the remainder from going negative: with nextKept at 0, the newest
    // is slot 15.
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
    // Until the ring is full, slot 0 holds the first sample; after that, the slot to be
    // overwritten next holds the oldest.
    const int oldestKept = keptCount < KeptCapacity ? 0 : nextKept;
    Sample from = kept[oldestKept];
    // Goes back from the newest kept sample to the first that is at least Window old. With newest
    // at 10.0 s and samples kept at 5.6 s and 4.9 s, the latter is taken and the span is 5.1 s. If
    // none is old enough, the oldest stays.
    for (int age = 1; age <= keptCount; ++age) {
        const Sample& sample = kept[(nextKept + KeptCapacity - age) % KeptCapacity];
        if (newest.time - sample.time >= Window) {
            from = sample;
            break;
        }
    }
    const Duration span = newest.time - from.time;
    // This also keeps a zero span, as after a single sample, from the division below.
    if (span < MinimumSpan) {
        return std::nullopt;
    }
    return static_cast<double>(newest.bytes - from.bytes) /
           std::chrono::duration<double>(span).count();
}

namespace {

// 100 only once everything is done, however close to it a large transfer gets.
int Percent(std::int64_t done, std::int64_t total) {
    // An empty file, 0 of 0, counts as 100; together with the next test this keeps a total of 0
    // from the division.
    if (done >= total) {
        return 100;
    }
    if (done <= 0) {
        return 0;
    }
    const double share = static_cast<double>(done) / static_cast<double>(total);
    // The cap matters where a double runs out of precision: 2^60 - 1 of 2^60 gives a share of
    // exactly 1.0.
    return std::min(99, static_cast<int>(share * 100.0));
}

// "m:ss left" below an hour, then "h:mm:ss left"; beyond 99 hours the figure means nothing.
std::string TimeLeftText(double seconds) {
    constexpr double mostShown = 100.0 * 3600.0;
    char text[32];
    // Must come before the cast: a tiny rate can give more seconds than a long long holds, and
    // that conversion is undefined.
    if (seconds >= mostShown) {
        return ">99 h left";
    }
    // Rounded up, so 0.2 s reads "0:01 left", and before the branch, so 3599.5 s reads "1:00:00
    // left".
    const long long whole = static_cast<long long>(std::ceil(seconds));
    if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld left", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld left", whole / 3600, whole / 60 % 60,
                      whole % 60);
    }
    return text;
}

}  // namespace

std::string FormatProgress(std::int64_t done, std::int64_t total,
                           std::optional<double> bytesPerSecond, int width) {
    char percentText[16];
    std::snprintf(percentText, sizeof percentText, "%3d%%", Percent(done, total));
    const std::string doneText = BytesText(static_cast<double>(done));
    const std::string withTotal = doneText + " of " + BytesText(static_cast<double>(total));
    std::string rateText;
    std::string timeLeftText;
    if (bytesPerSecond && *bytesPerSecond >= 0.0) {
        rateText = "  " + BytesText(*bytesPerSecond) + "/s";
        if (*bytesPerSecond > 0.0) {
            const double left = static_cast<double>(std::max<std::int64_t>(total - done, 0));
            timeLeftText = "  " + TimeLeftText(left / *bytesPerSecond);
        }
    }

    // From the most to the least said; the first that fits is drawn.
    const std::string percentOnly = percentText + std::strspn(percentText, " ");
    const std::string candidates[] = {
        withTotal + "  " + percentText + rateText + timeLeftText,
        withTotal + "  " + percentText + rateText,
        withTotal + "  " + percentText,
        doneText + "  " + percentText,
        percentOnly,
    };
    const std::size_t columns = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
    const auto* const fitting = std::find_if(
        std::begin(candidates), std::end(candidates),
        [columns](const std::string& candidate) { return candidate.size() <= columns; });
    return fitting != std::end(candidates) ? *fitting : std::string();
}
