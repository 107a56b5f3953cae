// The client's files on their way out, in either conversation: the checks that can refuse one
// before a byte of it is sent, and what the client says of those that are stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "net/connection.h"

struct CloseFile {
    void operator()(std::FILE* file) const;
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

// What the server is to store the file of this operand under.
std::string_view SentName(const Settings& settings, std::string_view path);
bool IsStandardInput(std::string_view path);

// The limits a file must keep to be sent: the lockstep protocol's (names of at most 31 bytes, and
// without --large-files sizes that 32 bits hold) or those of ferry's own session.
enum class Conversation { Lockstep, Session };

// Opens the file and makes every check that can refuse it, so that a file that cannot be sent
// never reaches the server as an empty one; says why when it refuses, after beforeRefusal has run.
// Standard input is opened without a size (-1).
FileHandle OpenOutgoingFile(
    const Settings& settings, const std::string& path, Conversation conversation,
    std::int64_t& size, const std::function<void()>& beforeRefusal = [] {});

// Whether the operand is a folder to send with everything in it: a directory, or a link to one
// named as such.
bool IsFolderOperand(const std::string& path);

// One entry of the client's run, in the order it is proposed.
struct OutgoingEntry {
    bool directory = false;
    // Where the client reads it, and the path the server is to store it under ("/"-joined).
    std::string localPath;
    std::string sentPath;
    // As listed; a file is measured again when it is sent. None for standard input.
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> modifiedNanoseconds;
    unsigned permissions = 0;
};

// The entries of the run: each operand, a folder followed by everything in it (each directory
// before what it holds, names in byte order). Links in a folder are named on standard error and
// left out; anything else that is neither a file nor a directory is refused by name, and so is a
// directory that cannot be read, each counted in refused. What was listed goes all the same.
std::vector<OutgoingEntry> ListRun(const Settings& settings, int& refused);

// Every file is checked before anything is sent; so is that no two would arrive under names that
// the server stores as one file, where the second would replace the first.
bool CheckAllFiles(const Settings& settings, Conversation conversation);

// How long a queued client waits for its turn before it says that it waits.
inline constexpr std::chrono::seconds TurnNotice{3};
// Says on standard error that the client waits for the server to finish with other clients.
void SayWaitingForOtherClients(const Settings& settings);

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
