// The frames on their way out of a session, gathered into batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "net/channel.h"
#include "rules/outcome.h"
#include "session/aligned_payload.h"
#include "session/frames.h"

// Frames gather until this many bytes before they go in one send: 200 small files cost 14 sends,
// not 600, and the first of them leaves while the rest are still being read, about the most that a
// new connection's first round trip carries.
constexpr std::size_t SendBatch = std::size_t{16} * 1024;
// The frames on their way out, gathered into one buffer that is sent once full: a Data frame's
// bytes are read from the file straight into their place behind its header, which the batch's
// start in the buffer puts on a page boundary.
class Outbox {
public:
    explicit Outbox(Channel& channel)
        : channel(&channel), buffer(std::make_unique_for_overwrite<char[]>(Room)) {}

    [[nodiscard]] Outcome Add(const Frame& frame) {
        scratch.clear();
        // Only frames that the client builds within their bounds come here.
        (void)AppendFrame(scratch, frame);
        if (Outcome room = MakeRoom(scratch.size()); !room.IsDone()) {
            return room;
        }
        std::memcpy(buffer.get() + start + used, scratch.data(), scratch.size());
        used += scratch.size();
        return {};
    }
    // Where length bytes (1 to DataLimit) of a Data frame go, to be kept with Keep; null, with the
    // outcome, when the batch before them could not be sent. Asked again for fewer bytes, it gives
    // the same place.
    char* DataRoom(std::size_t length, Outcome& outcome) {
        outcome = MakeRoom(FrameHeaderSize + length);
        if (!outcome.IsDone()) {
            return nullptr;
        }
        AlignBehind(length);
        scratch.clear();
        AppendFrameHeader(scratch, FrameType::Data, static_cast<std::uint32_t>(length));
        char* header = buffer.get() + start + used;
        std::memcpy(header, scratch.data(), scratch.size());
        reserved = scratch.size() + length;
        return header + scratch.size();
    }
    void Keep() { used += reserved; }
    bool Full() const { return used >= SendBatch; }
    // Sends the batch, which the channel may still be sending when this returns (and then says
    // how the one before it went).
    Outcome Send() {
        const std::size_t length = used;
        used = 0;
        return OutcomeOf(channel->SendBatch(buffer, std::exchange(start, 0), length, Room));
    }
    // Once every batch handed over has gone: how the last went.
    Outcome Drain() { return OutcomeOf(channel->Drain()); }
    // From now on every batch goes over this channel.
    void GoOnOver(Channel& next) { channel = &next; }
    // All that has been handed to the network.
    std::int64_t SentBytes() const { return channel->SentBytes(); }

private:
    // A batch, then the largest frame that can follow it.
    static constexpr std::size_t Capacity = SendBatch + FrameHeaderSize + DataLimit;
    // Sealed, a whole batch goes in one Sealed frame, and its frames are decoded where they open.
    static_assert(Capacity <= SealedStretchLimit);
    // The buffer: a batch, and before it as much as its start may move it on.
    static constexpr std::size_t Room = Capacity + PayloadAlignment - 1;

    // Moves the batch on, when it is worth it, so that a payload of length bytes behind it lands
    // aligned: a buffer handed back by the channel may begin anywhere. The move never costs more
    // than the copy into the payload that it speeds up; the bytes are the same.
    void AlignBehind(std::size_t length) {
        const std::size_t aligned =
            AlignedStart(reinterpret_cast<std::uintptr_t>(buffer.get()), used, FrameHeaderSize);
        if (aligned != start && used <= length) {
            std::memmove(buffer.get() + aligned, buffer.get() + start, used);
            start = aligned;
        }
    }

    // A frame that would not fit behind the batch (a file's header just short of a full batch,
    // then its first Data frame) sends the batch first.
    Outcome MakeRoom(std::size_t bytes) { return used + bytes <= Capacity ? Outcome{} : Send(); }

    Channel* channel;
    std::unique_ptr<char[]> buffer;
    // Where the batch begins in buffer, and its length.
    std::size_t start = 0;
    std::size_t used = 0;
    std::size_t reserved = 0;
    std::string scratch;
};
