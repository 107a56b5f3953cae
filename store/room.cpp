#include "store/room.h"

#include "platform/files.h"

namespace {

// The block that most file systems give a file a whole one of, however few bytes it holds.
constexpr std::uint64_t TypicalBlock = 4096;

RoomReading ReadRoom() {
    // The limit may be changed while the server runs, so it is read with the free space.
    return {platform::FreeDiskSpace("."), platform::FileSizeLimit()};
}

}  // namespace

RoomVerdict JudgeRoom(const RoomReading& reading, std::uint64_t taken, std::uint64_t needed,
                      std::uint64_t fileSize) {
    if (reading.sizeLimit && fileSize > *reading.sizeLimit) {
        return RoomVerdict::BeyondSizeLimit;
    }
    // A system that cannot tell lets the writes find out.
    if (reading.free && (taken > *reading.free || needed > *reading.free - taken)) {
        return RoomVerdict::NoRoom;
    }
    return RoomVerdict::Fits;
}

std::uint64_t RoomTaken(std::uint64_t needed) {
    const std::uint64_t blocks = needed / TypicalBlock + (needed % TypicalBlock != 0 ? 1 : 0);
    return blocks * TypicalBlock;
}

RoomVerdict Room::Take(std::uint64_t needed, std::uint64_t fileSize) {
    const bool fresh = !reading;
    if (fresh) {
        reading = ReadRoom();
        taken = 0;
    }
    RoomVerdict verdict = JudgeRoom(*reading, taken, needed, fileSize);
    if (verdict != RoomVerdict::Fits && !fresh) {
        reading = ReadRoom();
        taken = 0;
        verdict = JudgeRoom(*reading, taken, needed, fileSize);
    }
    last = *reading;
    if (verdict == RoomVerdict::Fits) {
        taken += RoomTaken(needed);
    }
    return verdict;
}
