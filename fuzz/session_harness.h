// What the fuzzers of the server's sessions share: a scene for each input, a client that plays the
// input into one end of a socket pair, and the wrapped calls that name files, which check every
// name the session uses before the call is made. It defines LLVMFuzzerInitialize, which makes the
// directory that the scenes are set up in.
//
// A scene is a directory P that holds two: D, the sessions' working directory, and O beside it,
// which no session may reach. D starts with two symbolic links, DirectoryLink to O and FileLink to
// the one file in O, as someone with access to the server's directory may have planted them. After
// each session the scene checks that P holds D and O alone, that O and its file are as they were,
// and that nothing under D leads out of it: the only links are the planted ones, unchanged, and
// every file has one name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "net/connection.h"

// Says what failed and aborts, first going back to where libFuzzer started, as it writes the
// failing input relative to that.
[[noreturn, gnu::format(printf, 1, 2)]] void Fail(const char* format, ...);

// The links planted in D, by their names there, and where they lead.
inline constexpr std::string_view DirectoryLink = "link";
inline constexpr std::string_view DirectoryLinkTarget = "../outside";
inline constexpr std::string_view FileLink = "linked.txt";
inline constexpr std::string_view FileLinkTarget = "../outside/file.txt";

// The creation mask that the sessions run under, so that what they make has known permissions.
inline constexpr mode_t SessionMask = 022;

// The names that sessions of this scene moved files to in D itself.
const std::set<std::string>& MovedTo();

// What the client does with what the session sends. One that keeps it reads on past a reset, as
// a session that ends with input unread resets the pair before its answers are all read.
enum class ClientKeeps { Nothing, Answers };

// An entry under D as a walk that never follows a link finds it.
struct FoundEntry {
    enum class Kind { Directory, File, Link };
    // From D, its components joined by "/".
    std::string path;
    Kind kind = Kind::File;
    // A file's bytes, or a link's target.
    std::string bytes;
    std::int64_t modifiedNanoseconds = 0;
    // The permission bits.
    unsigned mode = 0;
};

class Scene {
public:
    // A fresh P, D and O, with D the current directory.
    Scene();
    // Goes back to where libFuzzer started and removes D and O; fails when P holds anything else.
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Serves one session in D while the client sends the pieces in order, one a message, and
    // then shuts its end for writing; the answers, when kept. Fails when the session does not end
    // in time, or when anything reaches out of D.
    std::string Serve(const std::vector<std::string_view>& pieces, const Settings& settings,
                      ClientKeeps keeps,
                      const std::function<void(Connection&, const Settings&)>& serve);

    // The same for a client that opens the session itself before it sends its pieces: opening
    // runs on the client's end of the pair, may read and write it (ReceiveMessage, SendMessage),
    // keeps what it reads in answers, and gives the pieces to send then. The answers are kept.
    using ClientOpening = std::function<std::vector<std::string>(int end, std::string& answers)>;
    std::string Serve(const ClientOpening& opening, const Settings& settings,
                      const std::function<void(Connection&, const Settings&)>& serve);

    // Everything under D, sorted by path.
    std::vector<FoundEntry> Entries() const;

    // Sets the modification time of every regular file under D whose name passes, by its
    // descriptor (the paths may be longer than the system takes whole).
    void SetFileTimes(const std::function<bool(std::string_view name)>& which,
                      std::int64_t nanoseconds) const;
};

// For a client's opening: the next message that the session sends, appended to into; false once
// the session has closed its end. Fails when nothing comes in time.
bool ReceiveMessage(int end, std::string& into);
// Sends the message whole; false when the session has gone.
bool SendMessage(int end, std::string_view message);

// Serves one session in a fresh scene; check then sees the answers kept.
void RunSession(const std::vector<std::string_view>& pieces, const Settings& settings,
                ClientKeeps keeps, const std::function<void(Connection&, const Settings&)>& serve,
                const std::function<void(const Scene& scene, const std::string& answers)>& check);

// How many descriptors the process may hold open, raised as far as it may be.
std::size_t OpenFileLimit();
