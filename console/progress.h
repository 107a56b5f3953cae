#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/progress_line.h"

// A self-updating line on standard error that shows how far one transfer has got. It draws only
// when standard error is a terminal (and, on a server, when it serves one client alone), at most a
// few times a second, and clears itself when the transfer ends, so the console lines on standard
// output never mix with it. The line stays short of the terminal's last column, so a redraw never
// wraps.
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

// The one self-updating line for a whole run of files, in the shape of rsync's --info=progress2:
// files and bytes done of all, the rate, the time left and the file being sent. Like
// ProgressMeter it draws only when standard error is a terminal, at most a few times a second,
// and clears itself at its end. Not shared between threads: the one that sends makes every call.
class RunMeter {
public:
    RunMeter(int files, std::int64_t bytes);
    ~RunMeter();
    RunMeter(const RunMeter&) = delete;
    RunMeter& operator=(const RunMeter&) = delete;

    // The file now being sent, by the path its sender gives it.
    void Current(std::string_view path);
    // Bytes of the current file sent.
    void Advance(std::int64_t bytes) {
        if (enabled) {
            sent += bytes;
            bytesDone += bytes;
            Update(false);
        }
    }
    // Bytes of the current file that the server holds already (the start of a resumed file): done,
    // but not sent, so no part of the rate.
    void Resumed(std::int64_t bytes);
    // The current file is done with, sent or given up.
    void FileDone();
    // A file that is not sent, the server holding it already: done at once with all its bytes,
    // which are no part of the rate either.
    void Skip(std::int64_t bytes);

private:
    using Clock = std::chrono::steady_clock;

    void Update(bool finished);
    void Draw(Clock::time_point now);

    bool enabled = false;
    int filesDone = 0;
    int filesTotal = 0;
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    // Only what crossed the network: the time left is the rest at the pace of sending, however
    // many bytes were skipped.
    std::int64_t sent = 0;
    std::string current;
    Clock::time_point start;
    Clock::time_point lastDraw;
    RateEstimator rate;
    bool drawn = false;
};
