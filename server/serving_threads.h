// The threads that serve clients beside the server's own, which takes the next from the lobby.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // Joins the threads whose client is served.
    void JoinEnded();

    std::vector<Running> running;
};
