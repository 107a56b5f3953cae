#include "session/frame_stream.h"

#include "lockstep/messages.h"

namespace {

// One receive takes up to this much: a Data frame of 1 MiB costs a few receives.
constexpr int ReceiveBufferSize = 256 * 1024;
// Sealed frames opened and not yet taken, at most; beyond them the reader waits.
constexpr std::size_t OpenedAhead = 2;
// The reader looks at its stopping flag at least this often.
constexpr std::chrono::milliseconds ReaderLook{100};

}  // namespace

OpeningReader::OpeningReader(Connection& connection, Opener opener, FrameDecoder decoder,
                             std::string_view leftover)
    : connection(connection),
      opener(std::move(opener)),
      decoder(std::move(decoder)),
      leftover(leftover),
      thread([this] { Run(); }) {}

OpeningReader::~OpeningReader() {
    {
        const std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

bool OpeningReader::HasOpened() const {
    const std::lock_guard<std::mutex> held(lock);
    return !opened.empty();
}

Outcome OpeningReader::Next(std::vector<std::uint8_t>& stretch, bool& got) {
    const std::lock_guard<std::mutex> held(lock);
    got = false;
    if (!opened.empty()) {
        spare.push_back(std::move(stretch));
        stretch = std::move(opened.front());
        opened.pop_front();
        got = true;
        changed.notify_all();
        return {};
    }
    return ended ? ending : Outcome{};
}

void OpeningReader::Await(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(lock);
    const auto somethingToGive = [this] { return !opened.empty() || ended; };
    if (limit.count() < 0) {
        changed.wait(held, somethingToGive);
    } else {
        changed.wait_for(held, limit, somethingToGive);
    }
}

bool OpeningReader::Deliver(std::vector<std::uint8_t> stretch) {
    const std::lock_guard<std::mutex> held(lock);
    opened.push_back(std::move(stretch));
    changed.notify_all();
    return !stopping;
}

void OpeningReader::End(Outcome outcome) {
    const std::lock_guard<std::mutex> held(lock);
    ended = true;
    ending = outcome;
    changed.notify_all();
}

void OpeningReader::Run() {
    const auto buffer = std::make_unique<char[]>(ReceiveBufferSize);
    std::string_view pending = leftover;
    Clock::time_point lastByte = Clock::now();
    for (;;) {
        FrameDecoder::Result result = decoder.Feed(pending);
        if (result.error != FrameError::None) {
            End({ExchangeOutcome::OutOfStep, 0});
            return;
        }
        if (result.frame) {
            // Anything but a Sealed frame that opens was not sealed by the peer.
            const Sealed* sealed = std::get_if<Sealed>(&*result.frame);
            std::vector<std::uint8_t> stretch;
            {
                std::unique_lock<std::mutex> held(lock);
                changed.wait(held, [this] { return opened.size() < OpenedAhead || stopping; });
                if (stopping) {
                    return;
                }
                if (!spare.empty()) {
                    stretch = std::move(spare.back());
                    spare.pop_back();
                }
            }
            // A wait for the session to take what was opened is none of the peer's idleness.
            lastByte = Clock::now();
            if (sealed == nullptr || !opener.Open(sealed->bytes, stretch)) {
                End({ExchangeOutcome::Forged, 0});
                return;
            }
            if (!Deliver(std::move(stretch))) {
                return;
            }
            continue;
        }
        // Waits a little at a time, so that a stream that is to stop never waits long.
        bool readable = false;
        if (IoResult waited = connection.WaitReadable(ReaderLook, readable); !waited.IsDone()) {
            End(OutcomeOf(waited));
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!readable) {
            {
                const std::lock_guard<std::mutex> held(lock);
                if (stopping) {
                    return;
                }
            }
            if (connection.IdleLimit().count() > 0 && now - lastByte >= connection.IdleLimit()) {
                End({ExchangeOutcome::TimedOut, 0});
                return;
            }
            continue;
        }
        int received = 0;
        if (IoResult got = connection.ReceiveSome(buffer.get(), ReceiveBufferSize, received);
            !got.IsDone()) {
            End(OutcomeOf(got));
            return;
        }
        lastByte = now;
        pending = std::string_view(buffer.get(), static_cast<std::size_t>(received));
    }
}

FrameStream::FrameStream(Connection& connection)
    : connection(connection), buffer(std::make_unique<char[]>(ReceiveBufferSize)) {}

void FrameStream::OpenWith(Opener sealedOpener, bool ahead) {
    if (ahead) {
        reader = std::make_unique<OpeningReader>(connection, std::move(sealedOpener),
                                                 std::move(decoder), pending);
        pending = {};
        return;
    }
    opener = std::make_unique<Opener>(std::move(sealedOpener));
}

Outcome FrameStream::DecodeBuffered(Frame& frame, bool& ready) {
    ready = false;
    for (;;) {
        if ((opener || reader) && !opened.empty()) {
            FrameDecoder::Result inner = within.Feed(opened);
            if (inner.error != FrameError::None) {
                refused = inner.error;
                return {ExchangeOutcome::OutOfStep, 0};
            }
            if (inner.frame) {
                // A frame that only the outer stream may carry is out of place within.
                const FrameType type = TypeOf(*inner.frame);
                if (type == FrameType::Sealed || type == FrameType::Handshake) {
                    return {ExchangeOutcome::OutOfStep, 0};
                }
                frame = std::move(*inner.frame);
                ready = true;
                return {};
            }
        }
        if (reader) {
            bool got = false;
            if (Outcome next = reader->Next(stretch, got); !next.IsDone() || !got) {
                return next;
            }
            anyOpened = true;
            opened =
                std::string_view(reinterpret_cast<const char*>(stretch.data()), stretch.size());
            continue;
        }
        FrameDecoder::Result result = decoder.Feed(pending);
        if (result.error != FrameError::None) {
            refused = result.error;
            return {ExchangeOutcome::OutOfStep, 0};
        }
        if (!result.frame) {
            return {};
        }
        if (!opener) {
            frame = std::move(*result.frame);
            ready = true;
            return {};
        }
        // Anything but a Sealed frame that opens was not sealed by the peer.
        const Sealed* sealed = std::get_if<Sealed>(&*result.frame);
        if (sealed == nullptr || !opener->Open(sealed->bytes, opened)) {
            return {ExchangeOutcome::Forged, 0};
        }
        anyOpened = true;
    }
}

Outcome FrameStream::Receive(Frame& frame) {
    for (;;) {
        bool ready = false;
        if (Outcome decoded = DecodeBuffered(frame, ready); !decoded.IsDone() || ready) {
            return decoded;
        }
        if (reader) {
            // The reader gives up after the idle limit itself.
            reader->Await(std::chrono::milliseconds(-1));
            continue;
        }
        int received = 0;
        if (IoResult result = connection.ReceiveSome(buffer.get(), ReceiveBufferSize, received);
            !result.IsDone()) {
            return OutcomeOf(result);
        }
        pending = std::string_view(buffer.get(), static_cast<std::size_t>(received));
    }
}

Outcome FrameStream::ReceiveWithin(std::chrono::milliseconds limit, Frame& frame, bool& ready) {
    if (Outcome decoded = DecodeBuffered(frame, ready); !decoded.IsDone() || ready) {
        return decoded;
    }
    if (reader) {
        reader->Await(limit);
        return DecodeBuffered(frame, ready);
    }
    bool readable = false;
    if (IoResult waited = connection.WaitReadable(limit, readable); !waited.IsDone()) {
        return OutcomeOf(waited);
    }
    if (!readable) {
        return {};
    }
    int received = 0;
    if (IoResult result = connection.ReceiveSome(buffer.get(), ReceiveBufferSize, received);
        !result.IsDone()) {
        return OutcomeOf(result);
    }
    pending = std::string_view(buffer.get(), static_cast<std::size_t>(received));
    return DecodeBuffered(frame, ready);
}
