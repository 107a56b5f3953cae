#include "transfer/progress.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(200);
constexpr int LineCapacity = 96;

// Writes a byte count in binary units with one decimal, e.g. "12.3 MiB".
int FormatBytes(char* text, int capacity, std::int64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) {
        return std::snprintf(text, static_cast<std::size_t>(capacity), "%lld B",
                             static_cast<long long>(bytes));
    }
    return std::snprintf(text, static_cast<std::size_t>(capacity), "%.1f %s", value, units[unit]);
}

}  // namespace

int FormatProgress(char* line, int capacity, std::int64_t done, std::int64_t total,
                   double seconds) {
    char doneText[24];
    char totalText[24];
    FormatBytes(doneText, sizeof doneText, done);
    FormatBytes(totalText, sizeof totalText, total);
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
    if (rate <= 0.0) {
        return std::snprintf(line, static_cast<std::size_t>(capacity), "%s of %s  %3d%%", doneText,
                             totalText, percent);
    }
    char rateText[24];
    FormatBytes(rateText, sizeof rateText, static_cast<std::int64_t>(rate));
    const long long secondsLeft = static_cast<long long>(static_cast<double>(total - done) / rate);
    return std::snprintf(line, static_cast<std::size_t>(capacity),
                         "%s of %s  %3d%%  %s/s  %lld:%02lld left", doneText, totalText, percent,
                         rateText, secondsLeft / 60, secondsLeft % 60);
}

ProgressMeter::ProgressMeter(std::int64_t total)
    : enabled(total > 0 && platform::IsTerminal(stderr)), total(total) {
    if (enabled) {
        start = Clock::now();
        Draw(start);
    }
}

ProgressMeter::~ProgressMeter() {
    if (drawnWidth > 0) {
        std::fprintf(stderr, "\r%*s\r", drawnWidth, "");
        std::fflush(stderr);
    }
}

void ProgressMeter::Update() {
    Clock::time_point now = Clock::now();
    if (done >= total || now - lastDraw >= RedrawInterval) {
        Draw(now);
    }
}

void ProgressMeter::Draw(Clock::time_point now) {
    char line[LineCapacity];
    const double seconds = std::chrono::duration<double>(now - start).count();
    int width = FormatProgress(line, sizeof line, done, total, seconds);
    if (width >= LineCapacity) {
        width = LineCapacity - 1;
    }
    // Pads over whatever is left of a longer previous line.
    std::fprintf(stderr, "\r%s%*s", line, drawnWidth > width ? drawnWidth - width : 0, "");
    std::fflush(stderr);
    if (width > drawnWidth) {
        drawnWidth = width;
    }
    lastDraw = now;
}
