#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/outbox.h"

namespace {

// What went out, batch by batch; like the sealed channel's courier, it takes each batch's buffer
// and gives back another, which begins where the allocator pleases.
class RecordingChannel : public Channel {
public:
    IoResult Send(std::string_view bytes) override {
        sent.emplace_back(bytes);
        return {};
    }
    IoResult SendBatch(std::unique_ptr<char[]>& batch, std::size_t offset, std::size_t length,
                       std::size_t capacity) override {
        sent.emplace_back(batch.get() + offset, length);
        batch = std::make_unique<char[]>(capacity);
        return {};
    }
    IoResult Receive(std::string_view& bytes, std::chrono::milliseconds) override {
        bytes = {};
        return {};
    }
    bool HasArrived() const override { return false; }
    std::int64_t SentBytes() const override { return 0; }
    void Shutdown() override {}
    std::chrono::milliseconds IdleLimit() const override { return {}; }

    std::vector<std::string> sent;
};

std::string Encoded(const Frame& frame) {
    std::string out;
    EXPECT_TRUE(AppendFrame(out, frame));
    return out;
}

bool Aligned(const char* place) {
    return reinterpret_cast<std::uintptr_t>(place) % PayloadAlignment == 0;
}

// Puts a Data frame of these bytes in the outbox; where its payload went.
const char* AddData(Outbox& outbox, std::string_view bytes) {
    Outcome outcome;
    char* room = outbox.DataRoom(bytes.size(), outcome);
    EXPECT_TRUE(outcome.IsDone());
    std::memcpy(room, bytes.data(), bytes.size());
    outbox.Keep();
    return room;
}

// The batch moves so that each large payload is read into a page, and the bytes that go are the
// frames as they are encoded, batch for batch, whatever came before the payload.
TEST(Outbox, LargePayloadsLandOnAPageAndTheBatchesAreTheFramesAsEncoded) {
    const std::string large(DataLimit, 'L');
    const std::string small(40, 's');
    const FileHeader header{"a.bin", static_cast<std::int64_t>(2 * large.size()), std::nullopt};
    const FileEnd end{Hash128{}, std::nullopt};
    RecordingChannel channel;
    Outbox outbox(channel);

    ASSERT_TRUE(outbox.Add(header).IsDone());
    EXPECT_TRUE(Aligned(AddData(outbox, large)));
    ASSERT_TRUE(outbox.Send().IsDone());
    // A batch of its own, in a buffer the channel gave back.
    EXPECT_TRUE(Aligned(AddData(outbox, large)));
    ASSERT_TRUE(outbox.Add(end).IsDone());
    // A small payload behind more than its own length of frames is not worth moving them for.
    const std::string many(200, 'm');
    ASSERT_TRUE(outbox.Add(FileHeader{many, 40, std::nullopt}).IsDone());
    (void)AddData(outbox, small);
    ASSERT_TRUE(outbox.Add(end).IsDone());
    ASSERT_TRUE(outbox.Send().IsDone());

    const std::vector<std::string> expected = {
        Encoded(header) + Encoded(Data{large}),
        Encoded(Data{large}) + Encoded(end) + Encoded(FileHeader{many, 40, std::nullopt}) +
            Encoded(Data{small}) + Encoded(end),
    };
    EXPECT_EQ(channel.sent, expected);
}

// A short read asks again for fewer bytes: the same place, and the frame says the fewer.
TEST(Outbox, AskedAgainForFewerBytesTheRoomStaysWhereItWas) {
    RecordingChannel channel;
    Outbox outbox(channel);
    ASSERT_TRUE(outbox.Add(FileHeader{"-", std::nullopt, std::nullopt}).IsDone());
    Outcome outcome;
    char* room = outbox.DataRoom(DataLimit, outcome);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, "abc", 3);
    EXPECT_EQ(outbox.DataRoom(3, outcome), room);
    outbox.Keep();
    ASSERT_TRUE(outbox.Send().IsDone());
    const std::vector<std::string> expected = {
        Encoded(FileHeader{"-", std::nullopt, std::nullopt}) + Encoded(Data{"abc"})};
    EXPECT_EQ(channel.sent, expected);
}

}  // namespace
