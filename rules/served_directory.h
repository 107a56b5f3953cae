// Whether a server that takes files from anyone who reaches it may serve its directory: one where a
// planted file would run as the user (a home directory, one that holds .ssh or .git) is served
// without a code only when the user named it.
#pragma once

#include <optional>
#include <string>

// What is known of the directory a server is about to serve, and of how it was started.
struct ServedDirectory {
    // As the user would know it: the absolute path of the working directory.
    std::string path{};
    // It is the user's home directory.
    bool isHome = false;
    // It holds an entry of that name itself (not only deeper down).
    bool holdsSsh = false;
    bool holdsGit = false;
    // Clients must prove a secret code.
    bool codeGiven = false;
    // -d named the directory: the user chose it.
    bool named = false;
    // --legacy, which takes no code, so that the hint cannot offer one.
    bool legacy = false;
};

// Why the server will not start, and what the user can do instead, each one line without its
// "ferry: " or its newline.
struct ServingRefusal {
    std::string reason;
    std::string hint;
};

// None when the directory may be served.
std::optional<ServingRefusal> RefusalToServe(const ServedDirectory& served);
