// The meter's pure parts: how fast the transfer goes now, and the line that shows it. No clock,
// terminal or platform code, so that both are tested with made-up samples and widths.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The rate of the last few seconds of a transfer, from samples of (time, bytes done so far).
// A window rather than an exponential average: once a fast start is Window old it has no say at
// all, where an average with a few seconds' time constant still carries a share of it.
class RateEstimator {
public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr Duration Window = std::chrono::seconds(5);
    // Spans shorter than this swing with every chunk, so they give no rate.
    static constexpr Duration MinimumSpan = std::chrono::milliseconds(500);

    // Records that bytesDone bytes were done at time, measured from any fixed start; times must
    // not go back.
    void Add(Duration time, std::int64_t bytesDone);
    // Bytes per second from the newest sample back to one about Window before it (to the oldest
    // when the transfer is younger); none until the samples span MinimumSpan.
    std::optional<double> BytesPerSecond() const;

private:
    struct Sample {
        Duration time{};
        std::int64_t bytes = 0;
    };
    // Of all samples, the very first and then the last of each KeptSpacing of time are kept: a
    // few of them cover the window however often Add is called, and the last one before a pause
    // is among them.
    static constexpr Duration KeptSpacing = Window / 8;
    static constexpr int KeptCapacity = 16;
    // The kept samples lie in different spacings, so the oldest is this far behind the newest.
    static_assert((KeptCapacity - 2) * KeptSpacing >= Window,
                  "the kept samples must reach back past the window");

    std::array<Sample, KeptCapacity> kept{};
    int keptCount = 0;
    int nextKept = 0;  // where the next kept sample goes, over the oldest once all are used
    Sample newest;
};

// The meter's line: bytes done, of the total, percent, rate and time left, in at most width - 1
// columns so that the cursor never wraps. Where they do not all fit, the time left goes first,
// then the rate, then the total, then the bytes done; a field is never cut. No rate (none known
// yet) leaves out the rate and the time left, and a rate of 0 the time left.
std::string FormatProgress(std::int64_t done, std::int64_t total,
                           std::optional<double> bytesPerSecond, int width);

// How far a run of many files has got: files and bytes done (skipped ones among them), of all, the
// rate of the bytes that are sent (none known yet) and the path of the file being sent now, as
// the sender names it.
struct RunProgress {
    int filesDone = 0;
    int filesTotal = 0;
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    std::optional<double> bytesPerSecond;
    std::string_view current;
};

// The run's line, in at most width - 1 columns: "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s
// 0:04 left  photos/2024/a.jpg". The percent is of the bytes, or of the files when there are no
// bytes. The path is shown with its control characters escaped, cut at the front behind "..."
// where it does not fit, so that its end stays; where not even RunNameColumns are left it goes,
// and then the fields go in FormatProgress's order, the file count after the bytes' total.
std::string FormatRunProgress(const RunProgress& progress, int width);
inline constexpr int RunNameColumns = 10;

// What a run came to: files stored (resumed ones among them), files the server held already,
// files that failed, the bytes that crossed the network and the time the run took.
struct RunSummary {
    int sent = 0;
    int resumed = 0;
    int skipped = 0;
    int failed = 0;
    std::int64_t wireBytes = 0;
    double seconds = 0.0;
};

// The run's closing words: "ferry: 7 files sent (1 resumed), 2 unchanged, 1 failed; 1.2 MiB on
// the wire in 3.4 s\n". The count sent is always said, resumed, unchanged and failed only when
// there are any; the time in seconds below a minute, then as "m:ss" or "h:mm:ss".
std::string RunSummaryLine(const RunSummary& summary);
// A dry run's closing words, with sent as the files that would go and wireBytes the file bytes
// that would cross the network: "ferry: dry run: 7 files would be sent (1 resumed), 2 unchanged,
// 1 refused; 1.2 MiB to send\n".
std::string DryRunSummaryLine(const RunSummary& summary);
