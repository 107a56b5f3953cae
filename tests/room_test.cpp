// The room rule that lets the files of a batch in on one reading of the disk.
#include "store/room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

constexpr std::uint64_t KiB = 1024;

TEST(JudgeRoom, LetsInWhatFitsBesideWhatTheFilesBeforeItTookAndWithinTheSizeLimit) {
    struct Case {
        const char* name;
        RoomReading reading;
        std::uint64_t taken;
        std::uint64_t needed;
        std::uint64_t fileSize;
        RoomVerdict verdict;
    };
    // An empty optional in a reading switches off the check it belongs to: the first place holds
    // the room on the disk, the second the largest file it takes.
    const std::optional<std::uint64_t> unknown;
    // Bytes taken and needed count together against the room: 60 + 40 KiB of 100 fits exactly, 64
    // + 40 = 104 does not. With 104 KiB taken and nothing needed, unsigned 100 - 104 would wrap to
    // a huge number and let the file in. The size limit is held against the whole file instead, so
    // needing one byte does not excuse a file of 64 KiB + 1.
    const Case cases[] = {
        {"fits alone", {100 * KiB, unknown}, 0, 100 * KiB, 100 * KiB, RoomVerdict::Fits},
        {"a byte over", {100 * KiB, unknown}, 0, 100 * KiB + 1, 100 * KiB + 1, RoomVerdict::NoRoom},
        {"fits beside those let in",
         {100 * KiB, unknown},
         60 * KiB,
         40 * KiB,
         40 * KiB,
         RoomVerdict::Fits},
        {"not beside those let in",
         {100 * KiB, unknown},
         64 * KiB,
         40 * KiB,
         40 * KiB,
         RoomVerdict::NoRoom},
        {"those let in took more than was read",
         {100 * KiB, unknown},
         104 * KiB,
         0,
         0,
         RoomVerdict::NoRoom},
        {"only the bytes still to come need room",
         {10 * KiB, unknown},
         0,
         10 * KiB,
         90 * KiB,
         RoomVerdict::Fits},
        {"a disk that does not tell",
         {unknown, unknown},
         5 * KiB,
         1 << 30,
         1 << 30,
         RoomVerdict::Fits},
        {"at the size limit", {unknown, 64 * KiB}, 0, 64 * KiB, 64 * KiB, RoomVerdict::Fits},
        {"past the size limit, whatever is held",
         {unknown, 64 * KiB},
         0,
         1,
         64 * KiB + 1,
         RoomVerdict::BeyondSizeLimit},
        {"the size limit is told before the room",
         {KiB, 64 * KiB},
         0,
         128 * KiB,
         128 * KiB,
         RoomVerdict::BeyondSizeLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JudgeRoom(c.reading, c.taken, c.needed, c.fileSize), c.verdict);
    }
}

TEST(RoomTaken, IsWholeBlocksSoThatSmallFilesAreNotCountedAtTheirBytesAlone) {
    // Sizes round up to blocks of 4 KiB: a full block stays one, a single byte more takes a
    // second, and an empty file takes none.
    EXPECT_EQ(RoomTaken(0), 0u);
    EXPECT_EQ(RoomTaken(1), 4 * KiB);
    EXPECT_EQ(RoomTaken(4 * KiB), 4 * KiB);
    EXPECT_EQ(RoomTaken(4 * KiB + 1), 8 * KiB);
}

}  // namespace
