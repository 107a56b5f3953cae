#include "console/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "console/console.h"
#include "console/server_report.h"
#include "platform/console.h"

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(200);

}  // namespace

// A server that serves several clients at once draws no meter for any: they would take turns on
// the one line.
ProgressMeter::ProgressMeter(std::int64_t total)
    : enabled(total > 0 && ServerReport::Live() < 2 && platform::IsTerminal(stderr)), total(total) {
    if (enabled) {
        start = Clock::now();
        rate.Add(Clock::duration::zero(), 0);
        Draw(start);
    }
}

ProgressMeter::~ProgressMeter() {
    if (drawn) {
        ClearStatus();
    }
}

void ProgressMeter::Update() {
    const Clock::time_point now = Clock::now();
    rate.Add(now - start, done);
    if (done >= total || now - lastDraw >= RedrawInterval || platform::TakeTerminalResize()) {
        Draw(now);
    }
}

void ProgressMeter::Draw(Clock::time_point now) {
    // Measured at every draw, so that a resized terminal is followed within a redraw.
    const int terminalWidth = platform::TerminalWidth(stderr);
    ShowStatus(FormatProgress(done, total, rate.BytesPerSecond(), terminalWidth), terminalWidth);
    drawn = true;
    lastDraw = now;
}

RunMeter::RunMeter(int files, std::int64_t bytes)
    : enabled((files > 0 || bytes > 0) && platform::IsTerminal(stderr)),
      filesTotal(files),
      bytesTotal(bytes) {
    if (enabled) {
        start = Clock::now();
        rate.Add(Clock::duration::zero(), 0);
        Draw(start);
    }
}

RunMeter::~RunMeter() {
    if (drawn) {
        ClearStatus();
    }
}

void RunMeter::Current(std::string_view path) {
    if (enabled) {
        current.assign(path);
    }
}

void RunMeter::Resumed(std::int64_t bytes) {
    if (enabled) {
        bytesDone += bytes;
        Update(false);
    }
}

void RunMeter::FileDone() {
    if (enabled) {
        ++filesDone;
        Update(filesDone == filesTotal);
    }
}

void RunMeter::Skip(std::int64_t bytes) {
    if (enabled) {
        ++filesDone;
        bytesDone += bytes;
        Update(filesDone == filesTotal);
    }
}

// The last file done is drawn at once: the run's line ends on all of them.
void RunMeter::Update(bool finished) {
    const Clock::time_point now = Clock::now();
    rate.Add(now - start, sent);
    if (finished || now - lastDraw >= RedrawInterval || platform::TakeTerminalResize()) {
        Draw(now);
    }
}

void RunMeter::Draw(Clock::time_point now) {
    const int terminalWidth = platform::TerminalWidth(stderr);
    const RunProgress progress{filesDone, filesTotal, bytesDone, bytesTotal, rate.BytesPerSecond(),
                               current};
    ShowStatus(FormatRunProgress(progress, terminalWidth), terminalWidth);
    drawn = true;
    lastDraw = now;
}
