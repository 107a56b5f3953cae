#pragma once

#include <chrono>
#include <cstdint>

// A self-updating line on standard error that shows how far one transfer has got. It draws only
// when standard error is a terminal, at most a few times a second, and clears itself when the
// transfer ends, so the console lines on standard output never mix with it.
class ProgressMeter {
public:
    explicit ProgressMeter(std::int64_t total);
    ~ProgressMeter();
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    void Advance(int bytes) {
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
    int drawnWidth = 0;
};

// The text of one meter line, for the given progress and seconds elapsed.
int FormatProgress(char* line, int capacity, std::int64_t done, std::int64_t total, double seconds);
