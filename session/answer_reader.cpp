#include "session/answer_reader.h"

#include <mutex>
#include <utility>
#include <variant>

namespace {

// How often the answer thread looks whether it is to stop, should the connection's shutdown not
// end its wait.
constexpr std::chrono::milliseconds AnswerPoll{200};

}  // namespace

AnswerReader::AnswerReader(FrameStream& frames) : frames(frames) {
    worker.Start([this] { Run(); },
                 [this] {
                     // One that has read its last answer has ended already; the connection is
                     // left as it is.
                     if (const std::unique_lock<std::mutex> held(worker.Hold()); !reading) {
                         return;
                     }
                     this->frames.Over().Shutdown();
                 });
}

AnswerReader::~AnswerReader() { worker.Stop(); }

std::optional<Answer> AnswerReader::Next(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(worker.Hold());
    // A look without a wait skips the condition: a timed wait, even one already over, is a
    // system call and often a trip through the scheduler, twice for every file sent.
    if (answers.empty() && (limit <= std::chrono::milliseconds::zero() ||
                            !worker.AwaitFor(held, limit, [this] { return !answers.empty(); }))) {
        return std::nullopt;
    }
    Answer next = std::move(answers.front());
    answers.pop_front();
    return next;
}

void AnswerReader::Run() {
    for (;;) {
        if (const std::unique_lock<std::mutex> held(worker.Hold()); worker.Stopping()) {
            return;
        }
        Frame frame;
        bool ready = false;
        if (Outcome received = frames.ReceiveWithin(AnswerPoll, frame, ready); !received.IsDone()) {
            Push({std::nullopt, std::nullopt, false, received}, true);
            GiveUp();
            return;
        }
        if (!ready) {
            continue;
        }
        if (auto* result = std::get_if<FileResult>(&frame)) {
            Push({std::move(*result), std::nullopt, false, {}}, false);
        } else if (auto* offer = std::get_if<Offer>(&frame)) {
            Push({std::nullopt, std::move(*offer), false, {}}, false);
        } else if (std::holds_alternative<Bye>(frame)) {
            Push({std::nullopt, std::nullopt, true, {}}, true);
            return;
        } else {
            Push({std::nullopt, std::nullopt, false, {ExchangeOutcome::OutOfStep, 0}}, true);
            GiveUp();
            return;
        }
    }
}

void AnswerReader::GiveUp() {
    // The connection is over without a goodbye: a send blocked on it on another thread returns
    // now, not when its idle limit ends (Wine wakes no blocked send at a reset, which it reports
    // here as an orderly end).
    frames.Over().Shutdown();
}

void AnswerReader::Push(Answer answer, bool last) {
    const std::unique_lock<std::mutex> held(worker.Hold());
    answers.push_back(std::move(answer));
    reading = !last;
    worker.Wake();
}
