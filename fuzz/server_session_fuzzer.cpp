// Feeds one client session of the server from the fuzz input and checks what the session leaves.
//
// The input is a series of messages, each a length byte and then that many bytes. They go in order
// into one end of a socket pair that keeps messages apart, as they arrive from a client that waits
// for every answer; that end is then shut for writing. The session code serves the other end, in a
// fresh scene of the harness (a working directory with links planted to a directory beside it),
// until it returns. It fails on a crash or sanitizer report, a session
// that does not end once its input is used up, any file named or reached outside the working
// directory, and a temporary file left behind.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/session_harness.h"
#include "lockstep/receiver.h"
#include "net/connection.h"

namespace {

std::vector<std::string_view> Messages(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> messages;
    const char* bytes = reinterpret_cast<const char*>(data);
    for (std::size_t at = 0; at < size;) {
        std::size_t length = data[at++];
        length = std::min(length, size - at);
        // A message of no bytes is nothing on a stream; on this socket it would read as its end.
        if (length > 0) {
            messages.emplace_back(bytes + at, length);
        }
        at += length;
    }
    return messages;
}

// What stays must be a regular file that the session moved into place, or a planted link that
// no file replaced; anything else was left behind on the way.
void CheckWhatIsLeft(const Scene& scene) {
    for (const FoundEntry& entry : scene.Entries()) {
        if (entry.kind == FoundEntry::Kind::Link) {
            continue;  // the scene has checked that it is one of its own, unchanged
        }
        if (MovedTo().count(entry.path) == 0) {
            Fail("\"%s\" is left in the working directory, and no file was stored under it",
                 entry.path.c_str());
        }
        if (entry.kind != FoundEntry::Kind::File) {
            Fail("\"%s\" is left in the working directory and is no regular file",
                 entry.path.c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunSession(
        Messages(data, size), Settings{}, ClientKeeps::Nothing,
        [](Connection& connection, const Settings& settings) {
            (void)ServeClient(connection, settings);
        },
        [](const Scene& scene, const std::string&) { CheckWhatIsLeft(scene); });
    return 0;
}
