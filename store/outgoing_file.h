// A file on its way out, in either protocol: opened with every check that can refuse it before a
// byte of it is sent, and the entries of a run as the client lists them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rules/settings.h"
#include "store/file_handle.h"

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
