#include "server/serving_threads.h"

#include <system_error>
#include <thread>

#include "platform/worker.h"

ServingThreads::~ServingThreads() {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [this] { return running == 0; });
}

void ServingThreads::Start(const std::function<void()>& serve) {
    {
        const std::lock_guard<std::mutex> held(lock);
        ++running;
    }
    try {
        platform::ThreadWithoutStopRequests([this, task = serve]() mutable {
            task();
            // What it holds goes before the count says that it has ended.
            task = nullptr;
            Ended();
        }).detach();
    } catch (const std::system_error&) {
        serve();
        Ended();
    }
}

void ServingThreads::Ended() {
    // Told under the lock, so that the waiting destructor cannot end this object before.
    const std::lock_guard<std::mutex> held(lock);
    --running;
    changed.notify_all();
}
