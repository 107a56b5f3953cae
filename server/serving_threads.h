// The threads that serve clients beside the server's own, which takes the next from the lobby.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

class ServingThreads {
public:
    ServingThreads() = default;
    // Waits for every client still served.
    ~ServingThreads();
    ServingThreads(const ServingThreads&) = delete;
    ServingThreads& operator=(const ServingThreads&) = delete;

    // Runs serve on a thread of its own; on this one when the system can make no thread, so
    // that the client is served all the same, if after the others.
    void Start(const std::function<void()>& serve);

private:
    // A thread's last step: nothing of it is used after.
    void Ended();

    // The threads are detached, so that none that has ended waits to be joined; this counts
    // those still at work.
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
};
