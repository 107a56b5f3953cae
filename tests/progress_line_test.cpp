// The meter's rate and line on their own, with made-up samples and terminal widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/columns.h"
#include "console/progress_line.h"
#include "console/summaries.h"

namespace {

// Checks the meter's text and arithmetic without a transfer or a terminal. Tables of made-up input
// are run through the rate estimator and the line formatters, and the results are compared, mostly
// with whole expected strings, so a change of spacing, rounding or wording fails here. The rate
// cases are played as a series of timed samples by a helper, while the formatter cases pass
// counts, rates and widths directly. Two further tests sweep a range of widths and check rules
// rather than exact text. No state passes from one test to another.
constexpr double KiB = 1024.0;
constexpr double MiB = 1024.0 * KiB;

// A stretch of a transfer at a steady rate, with a sample every so many milliseconds (and one at
// its end); a sample interval as long as the stretch makes a gap with no samples in it.
struct Stretch {
    // Both times must be whole milliseconds, and the sample interval must be above zero: RateAfter
    // advances by it, so a zero would keep its loop from ending.
    int milliseconds;
    double bytesPerSecond;
    int sampleEveryMilliseconds;
};

struct RateCase {
    const char* what;
    std::vector<Stretch> stretches;
    // Empty means that the estimator must give no rate at all, which is a different answer from a
    // rate of 0.0, the one expected after a stall.
    std::optional<double> expected;
    double tolerance = 0.01;  // of the expected rate
};

// Plays the stretches one after another into a fresh estimator and returns the rate at the end.
// Each sample carries the time since the start and the bytes so far, not the bytes since the last
// sample. For {300, 0.0, 300} and {1700, 1 MiB, 100} that is one sample at 300 ms with 0 bytes,
// then seventeen up to 2000 ms with 1.7 MiB, hence the expected 0.85 MiB/s.
std::optional<double> RateAfter(const std::vector<Stretch>& stretches) {
    RateEstimator rate;
    rate.Add(std::chrono::milliseconds(0), 0);
    int now = 0;
    double bytes = 0.0;
    for (const Stretch& stretch : stretches) {
        for (int into = 0; into < stretch.milliseconds;) {
            // The last step is cut to what is left, so a stretch ends exactly on time and with a
            // sample there: 250 ms sampled every 100 would step 100, 100 and 50.
            const int step = std::min(stretch.sampleEveryMilliseconds, stretch.milliseconds - into);
            into += step;
            now += step;
            // The sum stays fractional and only the sample is rounded. At 50 KiB/s a 1 ms step is
            // 51.2 bytes, and rounding each step would let the error grow with the number of
            // samples.
            bytes += stretch.bytesPerSecond * step / 1000.0;
            rate.Add(std::chrono::milliseconds(now), std::llround(bytes));
        }
    }
    return rate.BytesPerSecond();
}

// The blended case bounds how far back the estimator may look. Over the last 5 s it would see 3 s
// at 4 MiB/s and 2 s at 50 KiB/s, about 2.42 MiB/s; over 5.625 s, about 2.60. Both lie within 5 %
// of the expected 2.5 MiB/s. In the last case 10 MiB arrive after 9 s of silence and 1 s more, so
// the rate is 1 MiB/s and not 10.
TEST(RateEstimator, FollowsTheLastFewSecondsAndNotTheWholeTransfer) {
    const RateCase cases[] = {
        {"a transfer too young to measure", {{400, 1 * MiB, 100}}, std::nullopt},
        {"a young transfer: its rate since the start, slow first moments included",
         {{300, 0.0, 300}, {1700, 1 * MiB, 100}},
         0.85 * MiB},
        {"slowed down after a fast start", {{20000, 4 * MiB, 1}, {6000, 50 * KiB, 200}}, 50 * KiB},
        // Somewhere between the rates of the last 5 and the last 5 5/8 seconds.
        {"slowed 2 s ago: the last seconds blend both",
         {{20000, 4 * MiB, 1}, {2000, 50 * KiB, 200}},
         2.5 * MiB,
         0.05},
        {"sped up after a slow start", {{20000, 50 * KiB, 200}, {6000, 4 * MiB, 1}}, 4 * MiB},
        {"a stall without samples in it", {{10000, 1 * MiB, 100}, {10000, 0.0, 10000}}, 0.0},
        {"a chunk after a long stall: the rate over the stall",
         {{10000, 1 * MiB, 100}, {9000, 0.0, 9000}, {1000, 10 * MiB, 1000}},
         1 * MiB},
    };
    for (const RateCase& c : cases) {
        const std::optional<double> rate = RateAfter(c.stretches);
        EXPECT_EQ(rate.has_value(), c.expected.has_value()) << c.what;
        // A missing or unexpected rate has already been reported above; this keeps the comparison
        // from reading an empty optional.
        if (rate && c.expected) {
            // The tolerance is a share of the expected rate and so vanishes when that is 0.0, as
            // in the stall case. The small constant leaves room for floating-point error there.
            EXPECT_NEAR(*rate, *c.expected, *c.expected * c.tolerance + 1e-9) << c.what;
        }
    }
}

TEST(RateEstimator, GivesNoRateWithoutTwoSamplesApart) {
    RateEstimator rate;
    EXPECT_EQ(rate.BytesPerSecond(), std::nullopt);
    rate.Add(std::chrono::seconds(3), 1000);
    EXPECT_EQ(rate.BytesPerSecond(), std::nullopt);
    // More bytes at the same instant: the count grew by 1000 but no time passed, so there is
    // nothing to divide by and still no rate.
    rate.Add(std::chrono::seconds(3), 2000);
    EXPECT_EQ(rate.BytesPerSecond(), std::nullopt);
}

// One call of FormatProgress and its exact result. An empty rate leaves out both the rate and the
// time left, whereas a rate of 0.0 is shown as 0 B/s and leaves out only the time.
struct LineCase {
    std::int64_t done;
    std::int64_t total;
    std::optional<double> bytesPerSecond;
    int width;
    std::string line;
};

// An integer, unlike MiB above: the byte counts in the case tables are braced 64-bit integers,
// which the language does not let a double initialize.
constexpr std::int64_t EightMiB = 8 * 1024 * 1024;
// At this size done * 100 would overflow 64 bits, so the cases that use it also guard the way the
// percent is reckoned.
constexpr std::int64_t Largest = std::numeric_limits<std::int64_t>::max();

// The percent is right-aligned in four columns after a two-space gap, so the fields behind it stay
// in place as it grows from 0% to 100%. Time left comes from the remaining bytes over the rate:
// 3723 KiB at 1 KiB/s is 3723 s, shown as 1:02:03. A single byte left at 1 MiB/s still counts as
// 0:01.
TEST(FormatProgress, ShowsWhatIsKnown) {
    const LineCase cases[] = {
        {EightMiB / 2, EightMiB, 1 * MiB, 80, "4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left"},
        {0, 1000, std::nullopt, 80, "0 B of 1000 B    0%"},
        {512, 1024, 0.0, 80, "512 B of 1.0 KiB   50%  0 B/s"},
        {EightMiB, EightMiB, 2 * MiB, 80, "8.0 MiB of 8.0 MiB  100%  2.0 MiB/s  0:00 left"},
        // Not 100 % and not 0:00 while a byte is still to come.
        {EightMiB - 1, EightMiB, 1 * MiB, 80, "8.0 MiB of 8.0 MiB   99%  1.0 MiB/s  0:01 left"},
        {0, 3723 * 1024, 1 * KiB, 80, "0 B of 3.6 MiB    0%  1.0 KiB/s  1:02:03 left"},
        {0, 1024 * 1024 * 1024, 1.0, 80, "0 B of 1.0 GiB    0%  1 B/s  >99 h left"},
        // Just short of a unit prints as that unit, not as 1024.0 of the one below.
        {1048535, 1048576, std::nullopt, 80, "1.0 MiB of 1.0 MiB   99%"},
        {1023, 1024, std::nullopt, 80, "1023 B of 1.0 KiB   99%"},
        {Largest - 1, Largest, std::nullopt, 80, "8.0 EiB of 8.0 EiB   99%"},
        {0, Largest, 1.5 * 1024 * MiB, 80, "0 B of 8.0 EiB    0%  1.5 GiB/s  >99 h left"},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(FormatProgress(c.done, c.total, c.bytesPerSecond, c.width), c.line)
            << c.done << " of " << c.total;
    }
}

// A line may take at most width - 1 columns. The full one has 46, so it needs a width of 47, and
// at 46 the time left goes. The rate goes next, then the total, then the bytes done, and the
// percent stays longest. Standing alone it loses its padding, so 50% needs 4 columns and 100%
// needs 5; below that the line is empty.
TEST(FormatProgress, DropsTheLeastImportantFieldsToStayShortOfTheLastColumn) {
    const LineCase cases[] = {
        {EightMiB / 2, EightMiB, 1 * MiB, 47, "4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left"},
        {EightMiB / 2, EightMiB, 1 * MiB, 46, "4.0 MiB of 8.0 MiB   50%  1.0 MiB/s"},
        {EightMiB / 2, EightMiB, 1 * MiB, 36, "4.0 MiB of 8.0 MiB   50%  1.0 MiB/s"},
        {EightMiB / 2, EightMiB, 1 * MiB, 35, "4.0 MiB of 8.0 MiB   50%"},
        {EightMiB / 2, EightMiB, 1 * MiB, 25, "4.0 MiB of 8.0 MiB   50%"},
        {EightMiB / 2, EightMiB, 1 * MiB, 24, "4.0 MiB   50%"},
        {EightMiB / 2, EightMiB, 1 * MiB, 14, "4.0 MiB   50%"},
        {EightMiB / 2, EightMiB, 1 * MiB, 13, "50%"},
        {EightMiB, EightMiB, 1 * MiB, 5, "100%"},
        {EightMiB, EightMiB, 1 * MiB, 4, ""},
        {EightMiB / 2, EightMiB, 1 * MiB, 1, ""},
        {EightMiB / 2, EightMiB, 1 * MiB, 0, ""},
        {EightMiB / 2, EightMiB, 1 * MiB, -1, ""},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(FormatProgress(c.done, c.total, c.bytesPerSecond, c.width), c.line)
            << "width " << c.width;
    }
}

// Splits at whitespace and merges repeats, so the result tells which words a line holds but not
// how often or in what order.
std::set<std::string> Words(const std::string& line) {
    std::istringstream words(line);
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

// At any width, whatever is drawn is whole fields of the full line, and a wider terminal never
// shows less.
TEST(FormatProgress, NeverCutsAFieldAtAnyWidth) {
    const std::int64_t done = 123456789;
    const std::int64_t total = 987654321;
    const double rate = 12.3 * MiB;
    // Wide enough for every field, so this line supplies all the words that a narrower one may
    // use.
    const std::set<std::string> fullWords = Words(FormatProgress(done, total, rate, 200));
    std::size_t narrower = 0;
    // Widths must rise one by one, since each line is compared with the length of the one before
    // it.
    for (int width = 0; width <= 100; ++width) {
        const std::string line = FormatProgress(done, total, rate, width);
        // The floor at 0 matters for width 0: -1 converted to an unsigned size would be a huge
        // limit that any line meets.
        EXPECT_LE(line.size(), static_cast<std::size_t>(std::max(width - 1, 0))) << line;
        EXPECT_GE(line.size(), narrower) << "width " << width;
        narrower = line.size();
        for (const std::string& word : Words(line)) {
            EXPECT_TRUE(fullWords.count(word) == 1) << word << " in " << line;
        }
    }
}

}  // namespace

namespace {

// Below 1 KiB the exact count stands alone; from there on the rounded size comes first. One byte
// short of 1 MiB reads as 1.0 MiB, and only the exact count beside it shows the difference.
TEST(Summaries, SayTheSizeInUnitsAPersonReadsAndTheExactBytesBeside) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB (1024 bytes)"},
        {3000, "2.9 KiB (3000 bytes)"},
        {1024 * 1024 - 1, "1.0 MiB (1048575 bytes)"},
        {std::int64_t{5} << 30, "5.0 GiB (5368709120 bytes)"},
    };
    for (const auto& [size, said] : cases) {
        EXPECT_EQ(StoredLine("a.bin", size, "192.0.2.7:50412", 0.25),
                  "ferry: stored a.bin, " + said + ", from 192.0.2.7:50412 in 0.25 s\n");
    }
}

// Addresses are joined in the order given, and an IPv6 one keeps its zone, as in fe80::1%eth0.
// With an empty list the line speaks of this computer alone instead of leaving a gap after "at".
// Both calls pass a default access, which adds the sentence that anyone may store files.
TEST(Summaries, TheListeningLineNamesEveryAddressOrSaysThatNoneIsUp) {
    const std::string open =
        "ferry: anyone who can reach this port can store files there; start it with --secret to "
        "require a code\n";
    EXPECT_EQ(ListeningLine(27015, {"192.168.1.20", "fe80::1%eth0"}, "/srv/in", {}),
              "ferry: listening on port 27015 at 192.168.1.20, fe80::1%eth0; files go to /srv/in; "
              "Ctrl-C stops it\n" +
                  open);
    EXPECT_EQ(ListeningLine(5000, {}, "C:\\in", {}),
              "ferry: listening on port 5000 of this computer alone (no network interface is up); "
              "files go to C:\\in; Ctrl-C stops it\n" +
                  open);
}

// A person who starts a server learns who can store files in its directory, and how to require a
// code where it can take one.
TEST(Summaries, TheListeningLineSaysWhoMayStoreFiles) {
    struct Case {
        ServerAccess access;
        std::string said;
    };
    // Members not named in the braces keep their defaults. The last two cases expect the same
    // sentence: once a code is required, a limit on networks is not mentioned.
    const Case cases[] = {
        {{},
         "ferry: anyone who can reach this port can store files there; start it with --secret "
         "to require a code\n"},
        {{.networksLimited = true},
         "ferry: any client in the networks that --allow names can store files there; start it "
         "with --secret to require a code\n"},
        {{.takesNoCode = true},
         "ferry: anyone who can reach this port can store files there; --legacy takes no code "
         "(without it, --secret requires one)\n"},
        {{.codeRequired = true},
         "ferry: only clients that prove they hold the secret code are served\n"},
        {{.codeRequired = true, .networksLimited = true},
         "ferry: only clients that prove they hold the secret code are served\n"},
    };
    const std::string first =
        "ferry: listening on port 27015 at 192.0.2.1; files go to /srv/in; Ctrl-C stops it\n";
    for (const Case& c : cases) {
        EXPECT_EQ(ListeningLine(27015, {"192.0.2.1"}, "/srv/in", c.access), first + c.said);
    }
}

}  // namespace

namespace {

TEST(Summaries, AFileSentReadsAsScpShowsItAndSeveralEndWithTheirTotals) {
    // The size is what the line prints, while wire and seconds give the rate. They differ for a
    // resumed file: 100 MiB in size, 10 MiB sent in 2 s, so 5.0 MiB/s.
    struct Case {
        std::string name;
        std::int64_t size;
        std::int64_t wire;
        double seconds;
        std::string said;
    };
    // With no time elapsed the rate is a dash, while no bytes in 0.2 s is a real 0 B/s. Times
    // round to the nearest second, 10.5 s giving 00:11, and gain an hours field when needed: 3725
    // s is 1:02:05.
    const Case cases[] = {
        {"big.bin", 500 * 1024 * 1024, 500 * 1024 * 1024, 10.5,
         "big.bin  100%  500.0 MiB  47.6 MiB/s  00:11\n"},
        {"big.bin", 12, 12, 0.0, "big.bin  100%  12 B  -  00:00\n"},
        {"big.bin", 0, 0, 0.2, "big.bin  100%  0 B  0 B/s  00:00\n"},
        {"big.bin", std::int64_t{3} << 30, std::int64_t{3} << 30, 3725.0,
         "big.bin  100%  3.0 GiB  844.5 KiB/s  1:02:05\n"},
        // A resumed file's rate is of the bytes that went, not of those the server held.
        {"big.bin", 100 * 1024 * 1024, 10 * 1024 * 1024, 2.0,
         "big.bin  100%  100.0 MiB  5.0 MiB/s  00:02\n"},
        // A name's controls would move the terminal's cursor.
        {"a\rb", 1, 1, 0.0, "a\\x0db  100%  1 B  -  00:00\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SentLine(c.name, c.size, c.wire, c.seconds), c.said);
    }
    EXPECT_EQ(TotalsLine(3, 3 * 1024 * 1024, 2.0), "3 files, 3.0 MiB in 00:02, 1.5 MiB/s\n");
}

}  // namespace

namespace {

constexpr std::int64_t FourMiB = 4 * 1024 * 1024;

// The progress is filled by position: files done, files in all, bytes done, bytes in all, the rate
// and the current file's name. Swapping two of the same type would still compile.
struct RunLineCase {
    const char* what;
    RunProgress progress;
    int width;
    std::string line;
};

// With no bytes to send, the percent falls back on the files: 1 of 4 gives 25%. When more bytes
// went than were planned, 9 MiB of 8, the percent stops at 100% and the time left at 0:00, though
// the byte counts are shown as they are. The word "file" follows the total, so 0/1 takes the
// singular.
TEST(FormatRunProgress, ShowsTheFilesTheBytesThePaceAndTheFileBeingSent) {
    const RunLineCase cases[] = {
        {"a run under way",
         {12, 345, FourMiB, EightMiB, 1 * MiB, "photos/2024/a.jpg"},
         120,
         "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left  photos/2024/a.jpg"},
        {"no rate yet, and no file begun",
         {0, 3, 0, 3000, std::nullopt, ""},
         120,
         "0/3 files  0 B of 2.9 KiB    0%"},
        {"one file",
         {0, 1, 512, 1024, 0.0, "a.txt"},
         120,
         "0/1 file  512 B of 1.0 KiB   50%  0 B/s  a.txt"},
        // Empty files and directories only: the percent is of the files.
        {"no bytes at all",
         {1, 4, 0, 0, std::nullopt, "empty/d"},
         120,
         "1/4 files  0 B of 0 B   25%  empty/d"},
        {"files that grew on their way",
         {3, 3, 9 * 1024 * 1024, EightMiB, 2 * MiB, "b.bin"},
         120,
         "3/3 files  9.0 MiB of 8.0 MiB  100%  2.0 MiB/s  0:00 left  b.bin"},
        {"a name that would end the line or steer the terminal",
         {0, 2, 0, 10, std::nullopt, "new\nline\x1b[2J.txt"},
         120,
         "0/2 files  0 B of 10 B    0%  new\\x0aline\\x1b[2J.txt"},
    };
    for (const RunLineCase& c : cases) {
        EXPECT_EQ(FormatRunProgress(c.progress, c.width), c.line) << c.what;
    }
}

// Without the name the full line takes 60 columns; with this one whole, 93.
const RunProgress UnderWay{12, 345, FourMiB, EightMiB, 1 * MiB, "photos/2024/summer/IMG_0001.jpg"};

// The name has what is left after 60 columns and a two-space gap. Width 93 allows 92 columns, so
// 30 remain: three dots and the last 27 characters. A cut name needs at least 10 columns, which
// width 73 just gives; at 72 it goes entirely. From 60 down, most widths equal the length of the
// line that just stopped fitting, such as 49 for the one that still has the rate.
TEST(FormatRunProgress, CutsTheNameAtItsFrontThenDropsItThenTheLeastImportantFields) {
    const RunLineCase cases[] = {
        {"all of it", UnderWay, 94,
         "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left  "
         "photos/2024/summer/IMG_0001.jpg"},
        {"the name's end", UnderWay, 93,
         "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left  "
         "...os/2024/summer/IMG_0001.jpg"},
        {"the least of the name", UnderWay, 73,
         "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left  ...001.jpg"},
        {"no room for the name", UnderWay, 72,
         "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left"},
        {"all but the name", UnderWay, 61,
         "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left"},
        {"no time left", UnderWay, 60, "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s"},
        {"no rate", UnderWay, 49, "12/345 files  4.0 MiB of 8.0 MiB   50%"},
        {"no total", UnderWay, 38, "12/345 files  4.0 MiB   50%"},
        {"files and percent", UnderWay, 27, "12/345 files   50%"},
        {"percent alone", UnderWay, 18, "50%"},
        {"nothing", UnderWay, 3, ""},
        {"a short name shows whole in fewer columns than a cut keeps",
         {12, 345, FourMiB, EightMiB, 1 * MiB, "a.txt"},
         68,
         "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left  a.txt"},
    };
    for (const RunLineCase& c : cases) {
        EXPECT_EQ(FormatRunProgress(c.progress, c.width), c.line) << c.what;
    }
}

// Wide characters take two columns and many bytes, an escape four: a cut falls between them and
// counts the columns a terminal gives them.
TEST(FormatRunProgress, CutsTheNameBetweenCharactersByTheColumnsTheyTake) {
    RunProgress wide = UnderWay;
    wide.current = "\xe5\x86\x99\xe7\x9c\x9f/\xe5\xa4\x8f/\xe6\xb5\xb7.jpg";  // 14 columns
    RunProgress escaped = UnderWay;
    escaped.current = "\x01\x02.log";  // "\\x01\\x02.log" as shown: 12 columns
    // Takes 62 columns with its two trailing spaces, so a width leaves width - 63 for the name. At
    // 74 that is 11: after the dots 8 remain, the next wide character would make the tail 9, so
    // the tail stops at 7 and one column stays empty.
    const std::string start = "12/345 files  4.0 MiB of 8.0 MiB   50%  1.0 MiB/s  0:04 left  ";
    // In the last case the four dots are three from the cut and one from the name's own ".log".
    const RunLineCase cases[] = {
        {"whole", wide, 77, start + "\xe5\x86\x99\xe7\x9c\x9f/\xe5\xa4\x8f/\xe6\xb5\xb7.jpg"},
        {"cut before a wide character", wide, 76, start + ".../\xe5\xa4\x8f/\xe6\xb5\xb7.jpg"},
        {"cut after a wide character", wide, 75, start + "...\xe5\xa4\x8f/\xe6\xb5\xb7.jpg"},
        {"a column short rather than half a character", wide, 74, start + ".../\xe6\xb5\xb7.jpg"},
        {"an escape kept whole", escaped, 74, start + "...\\x02.log"},
        {"an escape that does not fit goes whole", escaped, 73, start + "....log"},
    };
    for (const RunLineCase& c : cases) {
        EXPECT_EQ(FormatRunProgress(c.progress, c.width), c.line) << c.what;
    }
}

// At any width the line stays short of the last column, counted as a terminal counts, and a wider
// terminal never shows less.
TEST(FormatRunProgress, StaysShortOfTheLastColumnAtAnyWidth) {
    RunProgress progress = UnderWay;
    // Mixes characters whose bytes and columns differ with a control character and a byte that is
    // not valid UTF-8, so that cuts fall next to each kind as the width grows.
    progress.current = "\xe5\x86\x99\xe7\x9c\x9f/caf\xc3\xa9/\x7f\xff/\xf0\x9f\x98\x80.txt";
    int narrower = 0;
    for (int width = 0; width <= 120; ++width) {
        const std::string line = FormatRunProgress(progress, width);
        // Measured in columns, since size() would count bytes and report too long a line for a
        // name like this one.
        const int shown = columns::OfText(line);
        EXPECT_LE(shown, std::max(width - 1, 0)) << line;
        EXPECT_GE(shown, narrower) << "width " << width;
        narrower = shown;
    }
}

// The resumed files are counted among those sent, hence the parentheses. Counts of zero are left
// out, except for the files sent. Below a minute the time has one decimal, but 59.96 s would round
// to 60.0 and so reads 1:00.
TEST(RunSummaryLine, CountsWhatHappenedToEachFileAndSaysTheBytesAndTheTime) {
    const std::pair<RunSummary, std::string> cases[] = {
        {{7, 1, 2, 1, 1258291, 3.4},
         "ferry: 7 files sent (1 resumed), 2 unchanged, 1 failed; 1.2 MiB on the wire in 3.4 s\n"},
        {{1, 0, 0, 0, 500, 0.04}, "ferry: 1 file sent; 500 B on the wire in 0.0 s\n"},
        {{0, 0, 12, 0, 3000, 0.3},
         "ferry: 0 files sent, 12 unchanged; 2.9 KiB on the wire in 0.3 s\n"},
        {{2, 2, 0, 3, std::int64_t{5} << 30, 125.0},
         "ferry: 2 files sent (2 resumed), 3 failed; 5.0 GiB on the wire in 2:05\n"},
        {{1, 0, 1, 1, 1024, 3725.0},
         "ferry: 1 file sent, 1 unchanged, 1 failed; 1.0 KiB on the wire in 1:02:05\n"},
        {{0, 0, 0, 0, 0, 59.96}, "ferry: 0 files sent; 0 B on the wire in 1:00\n"},
    };
    for (const auto& [summary, line] : cases) {
        EXPECT_EQ(RunSummaryLine(summary), line);
    }
}

}  // namespace

namespace {

TEST(Summaries, WhatTheServerKeepsOfARunThatBrokeOffIsSaidForEachKind) {
    using Kind = KeptWords::Kind;
    // Each entry gives the kind, the files answered, the files in all and the file that was under
    // way. A name alone is enough to say that something may have arrived, even with 0 answered;
    // without a name and with none answered, nothing was sent. A total of 0 drops the "of" part,
    // as in "(2 answered)".
    const std::pair<KeptWords, std::string> cases[] = {
        {{Kind::Unknown, 0, 0, ""}, "ferry: nothing was sent; the same command sends it all\n"},
        {{Kind::SessionWithResume, 0, 5, ""},
         "ferry: nothing was sent; the same command sends it all\n"},
        {{Kind::SessionWithResume, 3, 10, "big.iso"},
         "ferry: the server keeps each file that arrived whole (3 of 10 answered) and what "
         "arrived of big.iso; the same command resumes it and sends the rest\n"},
        {{Kind::SessionWithResume, 0, 1, "big.iso"},
         "ferry: the server keeps each file that arrived whole (0 of 1 answered) and what "
         "arrived of big.iso; the same command resumes it and sends the rest\n"},
        {{Kind::SessionWithResume, 4, 10, ""},
         "ferry: the server keeps each file that arrived whole (4 of 10 answered); the same "
         "command sends the rest\n"},
        {{Kind::Session, 2, 0, "a\nb"},
         "ferry: the server keeps each file that arrived whole (2 answered), but not what "
         "arrived of a\\x0ab; the same command sends them all again\n"},
        {{Kind::Lockstep, 2, 3, "c"},
         "ferry: 2 of 3 files were stored; the same command sends them all again\n"},
        {{Kind::DryRun, 2, 3, "c"}, "ferry: a dry run sends nothing\n"},
    };
    for (const auto& [kept, line] : cases) {
        EXPECT_EQ(KeptLine(kept), line);
    }
}

// Takes the same counts as the summary of a real run, but the fourth is called refused instead of
// failed, and the elapsed time, 0.5 s here, is not printed.
TEST(RunSummaryLine, ADryRunSaysWhatWouldGo) {
    EXPECT_EQ(DryRunSummaryLine({7, 1, 2, 1, 1024 * 1024, 0.5}),
              "ferry: dry run: 7 files would be sent (1 resumed), 2 unchanged, 1 refused; "
              "1.0 MiB to send\n");
    EXPECT_EQ(DryRunSummaryLine({1, 0, 0, 0, 5, 0.5}),
              "ferry: dry run: 1 file would be sent; 5 B to send\n");
}

}  // namespace
