// The threads that serve clients beside the server's own, which takes the next from the lobby.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// Each thread is joined by the server's thread once its client is done with (JoinEnded), not
// detached: winpthreads, under Wine, now and then never ran a thread made while a detached one
// was ending, and its client waited in vain.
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
