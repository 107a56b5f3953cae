// The threads that serve clients beside the server's own, which takes the next from the lobby.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// Each thread is joined by the server's thread once its client is done with (JoinEnded), not
// detached: with detached threads, under Wine on a loaded machine, the next client now and then
// went unserved, its thread never heard of.
class ServingThreads {
public:
    ServingThreads() = default;
    // Waits for every client still served.
    ~ServingThreads();
    ServingThreads(const ServingThreads&) = delete;
    ServingThreads& operator=(const ServingThreads&) = delete;

    // Runs serve and then done on a thread of its own, on this one when the system can make no
    // thread, so that the client is served all the same, if after the others. By the time done
    // runs, JoinEnded takes the thread.
    void Start(const std::function<void()>& serve, const std::function<void()>& done);
    // Joins the threads whose client is done with.
    void JoinEnded();

private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::vector<Running> running;
};
