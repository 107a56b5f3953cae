// Files and directories, as each system names and keeps them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Whether the file system refuses or reinterprets the names that Windows reserves.
#if defined(_WIN32)
inline constexpr bool HasWindowsFileNames = true;
#else
inline constexpr bool HasWindowsFileNames = false;
#endif

// The names given to the file calls below are UTF-8, as names travel; Windows reads one that is
// not UTF-8 (a name from a peer that sent its ANSI code page) in its own ANSI code page.

// Opens a file for reading without waiting on it: a FIFO or a device is opened at once, so that
// the caller can refuse it, where a plain open would block until a writer came.
[[nodiscard]] std::FILE* OpenForReading(const char* path);
// Whether users other than the file's owner may read the open file, as its mode bits say; Windows,
// whose files have access lists instead, says no.
bool ReadableByOthers(std::FILE* file);
// Standard input, read as bytes: Windows would otherwise turn its CR LF into LF and end it at a
// Ctrl-Z.
std::FILE* StandardInputAsBytes();
// Makes the directory, named in UTF-8, the working directory.
[[nodiscard]] bool ChangeDirectory(const char* path);
// The working directory as an absolute path in UTF-8; empty when it cannot be told.
std::string WorkingDirectory();
// The number of the last failed file operation of this layer, for ErrorText.
int LastFileError();
// The system's words for an error number of a socket or a file operation.
std::string ErrorText(int error);
// Creates a file that did not exist, never through an existing name; permissions as a plain create
// gives them. Null when the name exists or the file cannot be made.
[[nodiscard]] std::FILE* CreateNewFile(const char* name);
// Writes the stream's buffers to the file and the file to the disk.
[[nodiscard]] bool FlushToDisk(std::FILE* file);
// Puts the file at from in the place of to, replacing whatever entry to was (never writing through
// it). Returns once the new entry is on the disk where the directory lets itself be synced; a
// directory that cannot be read (a drop box) keeps the file all the same.
[[nodiscard]] bool MoveReplacing(const char* from, const char* to);
// The size of the open file, or -1 when it is not a regular file.
std::int64_t RegularFileSize(std::FILE* file);

enum class MoveOutcome { Moved, NameTaken, Failed };
// Puts the file at from under the name to only while no entry has that name, in one step: no other
// file can take the name in between, and nothing is ever replaced. NameTaken when an entry has it.
// Durable as MoveReplacing is.
[[nodiscard]] MoveOutcome MoveWithoutReplacing(const char* from, const char* to);
// The bytes that this process may still write on the file system that holds the directory; none
// when the system cannot tell.
std::optional<std::uint64_t> FreeDiskSpace(const char* directory);
// The largest file this process may write, as its resource limit (RLIMIT_FSIZE) has it; none when
// there is no limit.
std::optional<std::uint64_t> FileSizeLimit();
// From now on a write past that limit fails as one on a full disk does, instead of ending the
// process (SIGXFSZ).
void TakeOversizeWritesAsFailures();
// The names in the directory, in UTF-8, without "." and ".."; none listed when it cannot be read.
std::vector<std::string> DirectoryNames(const char* directory);
// Whether the name is a directory itself, not a link to one: a file moved to that name could not
// replace it.
bool IsDirectory(const char* name);
// Removes the entry when it is a file or a link, never a directory.
bool RemoveFile(const char* name);
// The user's home directory as the environment names it (HOME; on Windows USERPROFILE); none when
// it names none.
std::optional<std::string> HomeDirectory();
// Whether the two paths lead to one directory, however each is written (a link, another case, a
// relative path): the same device and inode on POSIX, the same volume and file index on Windows.
// False when either cannot be looked at.
bool IsSameDirectory(const char* one, const char* other);
// Whether the directory holds an entry of that name itself, of any kind, a link that leads nowhere
// too.
bool HoldsEntry(const char* directory, const char* name);

// Takes a lock on the open file for this process, which lasts until the file is closed or the
// process ends, however it ends: while it holds, RemoveUnheldFile leaves the file alone, in any
// process, PID namespace or host that shares the directory. False when another process holds the
// file, or when name no longer leads to it (a sweep removed it before the lock was taken). A file
// system that keeps no locks takes none and this is true: the sweep then removes none of its files.
[[nodiscard]] bool HoldFile(std::FILE* file, const char* name);
// Removes the regular file only when no process holds it: its lock is taken first, so that a file
// held at any time before its removal is never removed. False, leaving it, when it is held, is no
// regular file, cannot be opened or locked, or cannot be removed.
bool RemoveUnheldFile(const char* name);
// 64 bits from the system's source of random numbers; none when it gives none.
std::optional<std::uint64_t> RandomNumber();

}  // namespace platform
