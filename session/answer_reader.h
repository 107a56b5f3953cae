// The server's answers to a client's session, taken on a thread of their own while the client
// sends, so that neither end can block the other with a full buffer.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "platform/worker.h"
#include "rules/outcome.h"
#include "session/frame_stream.h"
#include "session/frames.h"

// One thing the server said, as the answer thread hands it over: a file's result, its goodbye,
// or the end of what it says.
struct Answer {
    std::optional<FileResult> result;
    std::optional<Offer> offer;
    bool bye = false;
    Outcome ended;
};

// From its start, nothing else may receive on the frames' connection. Ended before its answers
// are all taken, it shuts the connection down to stop its receive at once: it is ended only once
// the session is over or given up.
class AnswerReader {
public:
    explicit AnswerReader(FrameStream& frames);
    ~AnswerReader();
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // The next answer, waiting up to limit for one; none when none came.
    std::optional<Answer> Next(std::chrono::milliseconds limit);

private:
    void Run();
    // Hands the answer over; with last, the reading ends with it.
    // Shuts the channel down once its answers have ended without a goodbye.
    void GiveUp();
    void Push(Answer answer, bool last);

    FrameStream& frames;
    // Under the worker's lock.
    std::deque<Answer> answers;
    bool reading = true;
    // Last, so that it stops before what its thread uses is gone.
    platform::Worker worker;
};
