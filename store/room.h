// The room that the disk and the process's file-size limit leave for the files on their way in,
// asked of the system once for a batch of files rather than once a file.
#pragma once

#include <cstdint>
#include <optional>

// What the system said of the room: the bytes free for this process on the disk that holds the
// working directory, and the largest file it may write; none where the system does not tell.
struct RoomReading {
    std::optional<std::uint64_t> free;
    std::optional<std::uint64_t> sizeLimit;
};

enum class RoomVerdict { Fits, NoRoom, BeyondSizeLimit };

// Whether a file of fileSize bytes, of which needed are still to be written, fits in what the
// reading found, once taken bytes of it have gone to the files let in since.
RoomVerdict JudgeRoom(const RoomReading& reading, std::uint64_t taken, std::uint64_t needed,
                      std::uint64_t fileSize);

// The bytes that needed bytes take from the room: whole blocks of the size most file systems
// give, so that a batch of small files is not let in on the room of their bytes alone.
std::uint64_t RoomTaken(std::uint64_t needed);

// The room for one session's files. A reading serves the files that come until Renew: each file
// let in takes its bytes from it. A file that it would refuse is judged again on a fresh reading,
// so that no file is refused for an old one; a file it lets in that no longer fits (another
// process filled the disk meanwhile) fails at its write, as any failed write does.
class Room {
public:
    RoomVerdict Take(std::uint64_t needed, std::uint64_t fileSize);
    // The next file reads the room afresh: a new batch.
    void Renew() { reading.reset(); }
    // The reading that the last verdict was from.
    const RoomReading& Last() const { return last; }

private:
    std::optional<RoomReading> reading;
    RoomReading last;
    std::uint64_t taken = 0;
};
