// A channel whose bytes travel sealed over another: what is sent goes out in Sealed frames, each
// sealed with the next nonce of its direction, and what is received is what the peer's Sealed
// frames open to, in their order. A frame that does not open, or any frame but a Sealed one, ends
// what is received as forged. Sealed frames are received and opened on a worker of its own, a few
// ahead of those taken, and batches are sealed and sent on another while the next is filled.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/channel.h"
#include "platform/worker.h"
#include "sealed/noise.h"
#include "sealed/sealing.h"
#include "session/frames.h"

class SealedChannel : public Channel {
public:
    // Over inner, whose leftover bytes (received past the handshake) come first. verdict, when
    // given, is told once, on the receiving worker, whether the first Sealed frame opened: only
    // the peer that did the handshake can seal one.
    SealedChannel(Channel& inner, NoiseCipher sending, NoiseCipher receiving,
                  std::string_view leftover, std::function<void(bool opened)> verdict = {});
    // Stops both workers, shutting inner down first when one may be blocked on it.
    ~SealedChannel() override;
    SealedChannel(const SealedChannel&) = delete;
    SealedChannel& operator=(const SealedChannel&) = delete;

    IoResult Send(std::string_view bytes) override;
    IoResult SendBatch(std::unique_ptr<char[]>& batch, std::size_t offset, std::size_t length,
                       std::size_t capacity) override;
    IoResult Drain() override;
    IoResult Receive(std::string_view& bytes, std::chrono::milliseconds limit) override;
    bool HasArrived() const override;
    std::int64_t SentBytes() const override { return inner.SentBytes(); }
    void Shutdown() override { inner.Shutdown(); }
    std::chrono::milliseconds IdleLimit() const override { return inner.IdleLimit(); }

private:
    void Open();
    void Courier();
    // Seals the bytes and sends them on inner; under neither worker's lock.
    IoResult SealAndSend(std::string_view plain);

    Channel& inner;
    std::function<void(bool)> verdict;

    // Receiving: only the opening worker touches these but under its lock.
    mutable platform::Worker opening;
    Opener opener;
    std::string leftover;
    std::deque<std::vector<std::uint8_t>> opened;
    std::vector<std::vector<std::uint8_t>> spare;
    bool ended = false;
    IoResult ending;
    // The stretch last handed out, which stays valid until the next Receive.
    std::vector<std::uint8_t> current;

    // Sending: the sealer is used by one thread at a time, the courier's while a batch is on its
    // way, the caller's otherwise.
    platform::Worker courier;
    Sealer sealer;
    std::unique_ptr<char[]> onItsWay;
    std::size_t onItsWayOffset = 0;
    std::size_t onItsWayLength = 0;
    bool busy = false;
    IoResult lastSent;
};
