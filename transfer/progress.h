#pragma once

#include <chrono>
#include <cstdint>

#include "transfer/progress_line.h"

// A self-updating line on standard error that shows how far one transfer has got. It draws only
// when standard error is a terminal, at most a few times a second, and clears itself when the
// transfer ends, so the console lines on standard output never mix with it. The line stays short
// of the terminal's last column, so a redraw never wraps.
class ProgressMeter {
public:
    explicit ProgressMeter(std::int64_t total);
    ~ProgressMeter();
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    void Advance(std::int64_t bytes) {
        if (enabled) {
            done += bytes;
            Update();
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    void Update();
    void Draw(Clock::time_point now);

    bool enabled = false;
    std::int64_t total = 0;
    std::int64_t done = 0;
    Clock::time_point start;
    Clock::time_point lastDraw;
    RateEstimator rate;
    bool drawn = false;
};
