/*
 * Opens what an operand names, a path or standard input, and hands back the handle with its size,
 * or a null handle once the reason has been reported. The name it will be sent under is worked out
 * first; standard input is then checked by that name alone, a path also by kind, size and a trial
 * read. The checks print nothing and return their texts, so that the opening function can run the
 * caller's callback before any line appears.
 */
#include "store/outgoing_file.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "console/console.h"
#include "platform/files.h"
#include "rules/log_text.h"
#include "rules/names.h"

bool IsStandardInput(std::string_view path) { return path == StandardInputOperand; }

// A view, not a copy: with a name set it points into settings.name, so the settings must outlive
// it.
std::string_view SentName(const Settings& settings, std::string_view path) {
    return settings.name.empty() ? BaseName(path) : std::string_view(settings.name);
}

namespace {

// Why a file cannot be sent: the console line, and the reason for standard error.
// (cppcheck does not see the members read through the optional.)
struct Refusal {
    // cppcheck-suppress unusedStructMember
    const char* line;
    // cppcheck-suppress unusedStructMember
    const char* reason;
};

std::optional<Refusal> CheckName(std::string_view name, Conversation conversation) {
    if (name.empty()) {
        return Refusal{"File name is empty.\n", "its name, after the last separator, is empty"};
    }
    // A name as long as the field is refused too, so the longest one allowed leaves a byte of the
    // field over: 31 bytes pass, 32 do not.
    if (conversation == Conversation::Lockstep && name.size() >= NameFieldSize) {
        return Refusal{"File name is longer than 31 bytes.\n",
                       "its name is longer than the 31 bytes a name may have in lockstep; a "
                       "ferry server takes up to 255"};
    }
    // Lockstep names that get here have already met the shorter limit.
    if (name.size() > LongestSessionName) {
        return Refusal{"File name is longer than 255 bytes.\n",
                       "its name is longer than the 255 bytes a name may have"};
    }
    return std::nullopt;
}

std::optional<Refusal> CheckOutgoingFile(std::FILE* file, std::string_view name,
                                         Conversation conversation, bool largeFiles,
                                         std::int64_t& size) {
    // The caller's size is written before any check, so after a refusal it may be negative or that
    // of a file that is not sent.
    size = platform::RegularFileSize(file);
    if (size < 0) {
        return Refusal{"Not a regular file.\n", "not a regular file"};
    }
    if (std::optional<Refusal> refusal = CheckName(name, conversation)) {
        return refusal;
    }
    // 2147483647 bytes still pass in lockstep and 2147483648 do not, unless largeFiles is set. A
    // session has no such limit here.
    if (conversation == Conversation::Lockstep && size > std::numeric_limits<std::int32_t>::max() &&
        !largeFiles) {
        return Refusal{"File is too large: 2147483647 bytes at most.\n",
                       "2 GiB or more; a server that follows only the basic protocol reads sizes "
                       "in 32 bits (--large-files sends it to a ferry server in lockstep)"};
    }
    // Files under /proc and the like say 0 and read as text: sent, they would arrive empty.
    char first = 0;
    // The read is tried only at size 0, so a file with a size is still at its first byte when it
    // is handed back. A truly empty file yields nothing here and is accepted.
    if (size == 0 && std::fread(&first, 1, 1, file) == 1) {
        return Refusal{"Cannot tell the file's size.\n", "its size says 0, yet it has content"};
    }
    return std::nullopt;
}

}  // namespace

FileHandle OpenOutgoingFile(const Settings& settings, const std::string& path,
                            Conversation conversation, std::int64_t& size,
                            const std::function<void()>& beforeRefusal) {
    const std::string_view name = SentName(settings, path);
    if (IsStandardInput(path)) {
        // The length of a stream is not known beforehand; -1 tells the caller so, and the checks
        // on size and kind are left out.
        size = -1;
        if (std::optional<Refusal> refusal = CheckName(name, conversation)) {
            beforeRefusal();
            Report("%s", refusal->line);
            Explain("ferry: %s: %s\n", ShownText(settings.name).c_str(), refusal->reason);
            return nullptr;
        }
        return FileHandle(platform::StandardInputAsBytes());
    }
    FileHandle file(platform::OpenForReading(path.c_str()));
    if (!file) {
        // Kept at once, because the callback and the reporting below may make calls that change
        // errno.
        const int error = errno;
        beforeRefusal();
        Report("Cannot open file: %s.\n", std::strerror(error));
        Explain("ferry: cannot open %s: %s\n", ShownText(path).c_str(), std::strerror(error));
        return nullptr;
    }
    if (std::optional<Refusal> refusal =
            CheckOutgoingFile(file.get(), name, conversation, settings.largeFiles, size)) {
        beforeRefusal();
        Report("%s", refusal->line);
        Explain("ferry: %s: %s\n", ShownText(path).c_str(), refusal->reason);
        return nullptr;
    }
    return file;
}
