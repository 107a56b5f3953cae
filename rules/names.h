// Which names a server stores a client's file under, on POSIX and on Windows, and which
// names two servers would take for one file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which file names the receiving system can store as plain files of its directory.
enum class FileNameRules {
    Posix,
    // Windows also reads device names, streams and names that it would change as something else.
    Windows,
};

// The bytes of the lockstep exchange's name field; a name that fills them may have been cut off.
inline constexpr std::size_t NameFieldSize = 32;

// The name a server stores an announced name under: its final component, without a drive prefix.
// None when that is unusable: empty, "." or "..", a name the rules reserve, or a name that fills
// the whole name field and so may have been cut off.
std::optional<std::string> StoredName(std::string_view nameField, FileNameRules rules);
// The longest name that ferry's own session carries: what the usual file systems take as one
// component.
inline constexpr std::size_t LongestSessionName = 255;
// The same for a name that came with its length, in ferry's own session: none also for a name of
// more than LongestSessionName bytes or with a zero byte in it, which no file system stores.
std::optional<std::string> StoredSessionName(std::string_view name, FileNameRules rules);

// The longest path that ferry's own session carries, all its components and separators.
inline constexpr std::size_t LongestSessionPath = 4096;
// The components of a path that a client proposes under the server's directory, joined by "/":
// none when any component is empty, "." or "..", holds a backslash or a zero byte, is longer
// than LongestSessionName, begins with a drive ("C:") or is a name the rules reserve, or
// when the whole is longer than LongestSessionPath. Nothing in it can lead outside the directory.
std::optional<std::vector<std::string>> StoredPath(std::string_view path, FileNameRules rules);

// What two announced names share when some server would store them as one file: the stored name
// (a drive prefix dropped, as every server drops it) in one case, since a Windows server ignores
// case. None for a name that no server stores.
std::optional<std::string> SameFileKey(std::string_view name);

// The name in upper case, as a file system that ignores case compares names: ASCII and the
// letters of UTF-8's two-byte range (Latin-1, Latin Extended-A, Greek, Cyrillic) that have one
// upper-case letter; all other bytes as they are.
std::string UpperCase(std::string_view name);

// A session's path as a server of these rules compares it with another: in upper case, as
// UpperCase does, on Windows, which ignores case; as it is on POSIX.
std::string SessionPathKey(std::string_view path, FileNameRules rules);

// Whether Windows would take the name for something other than a plain file in the directory: a
// device (CON, NUL, COM1 ...), a stream (a colon), another name (a trailing dot or space), or a
// name it forbids (< > " | ? * / \ and control characters).
bool IsReservedOnWindows(std::string_view name);

// The part of a path after its last slash or backslash: the name a client announces.
std::string_view BaseName(std::string_view path);
