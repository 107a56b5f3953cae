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
    if (drawnWidth > 0) {
        Explain("\r%*s\r", CoveredColumns(platform::TerminalWidth(stderr)), "");
    }
}

void ProgressMeter::Update() {
    const Clock::time_point now = Clock::now();
    rate.Add(now - start, done);
    if (done >= total || now - lastDraw >= RedrawInterval) {
        Draw(now);
    }
}

int ProgressMeter::CoveredColumns(int terminalWidth) const {
    // A terminal narrowed since the last draw holds no more than its own width less the column
    // that would wrap; padding past that would wrap the cursor itself.
    return std::min(drawnWidth, std::max(terminalWidth - 1, 0));
}

void ProgressMeter::Draw(Clock::time_point now) {
    // Read at every draw, so that a resized terminal is followed within a redraw.
    const int terminalWidth = platform::TerminalWidth(stderr);
    const std::string line = FormatProgress(done, total, rate.BytesPerSecond(), terminalWidth);
    const int width = static_cast<int>(line.size());
    const int covered = CoveredColumns(terminalWidth);
    // Pads over whatever is left of a longer previous line.
    Explain("\r%s%*s", line.c_str(), std::max(covered - width, 0), "");
    drawnWidth = std::max(width, covered);
    lastDraw = now;
}
