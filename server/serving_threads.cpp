/*
 * Runs each client's work on a thread and keeps that thread listed until it is joined. The list
 * has no lock, so one thread must make all calls, destruction included.
 */
#include "server/serving_threads.h"

#include <system_error>
#include <utility>

#include "platform/worker.h"

ServingThreads::~ServingThreads() {
    for (Running& each : running) {
        each.thread.join();
    }
}

void ServingThreads::Start(const std::function<void()>& serve, const std::function<void()>& done) {
    JoinEnded();
    // Shared, because the entry may move within the vector while the thread still holds the flag.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Room first: a thread that runs must be held, or its end could never be waited for.
    running.reserve(running.size() + 1);
    std::thread thread;
    try {
        thread = platform::ThreadWithoutStopRequests([serve, done, ended] {
            serve();
            // Set before done, so that whoever done wakes finds this thread ready to join.
            ended->store(true);
            done();
        });
    } catch (const std::system_error&) {
        serve();
        done();
        return;
    }
    running.push_back({std::move(thread), std::move(ended)});
}

void ServingThreads::JoinEnded() {
    std::erase_if(running, [](Running& each) {
        if (!each.ended->load()) {
            return false;
        }
        each.thread.join();
        return true;
    });
}
