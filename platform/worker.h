// A task that runs on a thread of its own beside the one that started it: started, woken, stopped
// and joined in one way, and never the thread that a stop request runs its handler on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// A thread made with the stop requests (SIGTERM, SIGINT, SIGHUP) blocked from its first
// instruction: they are blocked on the calling thread while it is made, which it inherits, and
// unblocked there again after.
std::thread ThreadWithoutStopRequests(std::function<void()> body);

class Worker {
public:
    Worker() = default;
    ~Worker() { Stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs body on the worker's thread. Stop calls waker, when given, to cut short a call that
    // would block the body past its stopping (a socket shut down ends its send and receive).
    void Start(std::function<void()> body, std::function<void()> waker = {}) {
        this->waker = std::move(waker);
        thread = ThreadWithoutStopRequests(std::move(body));
    }
    // Tells the body to end, wakes it and waits for it; nothing when it never started.
    void Stop() {
        if (!thread.joinable()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> held(lock);
            stopping = true;
        }
        changed.notify_all();
        if (waker) {
            waker();
        }
        thread.join();
    }

    // The lock that guards what the body shares with the thread that started it.
    std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(lock); }
    // Under the lock: whether Stop has been called.
    bool Stopping() const { return stopping; }
    // Tells whoever waits that what they wait for may have come.
    void Wake() { changed.notify_all(); }
    // Under the lock: waits until ready() or the worker stops.
    template <typename Ready>
    void Await(std::unique_lock<std::mutex>& held, Ready ready) {
        changed.wait(held, [&] { return stopping || ready(); });
    }
    // The same for at most limit; whether ready() or the stop came.
    template <typename Ready>
    bool AwaitFor(std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit,
                  Ready ready) {
        return changed.wait_for(held, limit, [&] { return stopping || ready(); });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    std::function<void()> waker;
    std::thread thread;
};

}  // namespace platform
