// What the client says of the files that the server stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Clock = std::chrono::steady_clock;

// What the client says of the files it sent: the console line for each once it is stored, and at a
// terminal a line for a person before it, and the totals of several at the end.
class SentFiles {
public:
    SentFiles();

    // Lockstep: the file just sent waits for the next command's answer, which says that it was
    // stored.
    void Sent(std::string_view name, std::int64_t size, Clock::duration took);
    // Lockstep: the answer has come, and the file waiting for it is stored.
    void Confirm();
    // The server has said that the file is stored.
    void Stored(std::string_view name, std::int64_t size, Clock::duration took);
    // After the end of the connection: the totals of several files.
    void Close(Clock::duration took) const;
    // From now on the run's own meter and summary speak for the files at a terminal.
    void LeaveTerminalToTheRun() { atTerminal = false; }

private:
    struct File {
        std::string name;  // cppcheck-suppress unusedStructMember
        std::int64_t size = 0;
        Clock::duration took{};
    };
    bool atTerminal;
    std::optional<File> pending;
    int count = 0;
    std::int64_t bytes = 0;
};
