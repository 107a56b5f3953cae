#include "transfer/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "endpoint/console.h"
#include "platform/console.h"

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(200);

}  // namespace

ProgressMeter::ProgressMeter(std::int64_t total)
    : enabled(total > 0 && platform::IsTerminal(stderr)), total(total) {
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
    // Reaching the total is drawn at once, so the line does not stop short of the end. Otherwise a
    // thousand updates a second give about five draws.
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
