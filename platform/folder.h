// Directories held open by handle, for a server that stores paths a peer chose: whatever is made,
// replaced or removed through a Folder stays inside it, even when someone swaps a directory on the
// way for a symbolic link or a junction meanwhile. And the client's side: what a directory holds,
// read without following links.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

// What an entry of a directory is, the entry itself and never what a link leads to.
enum class EntryKind { File, Directory, Link, Other };

struct EntryStatus {
    EntryKind kind = EntryKind::Other;
    std::int64_t size = 0;
    // Nanoseconds since 1970 UTC.
    std::int64_t modifiedNanoseconds = 0;
    // The permission bits (0777) on POSIX; on Windows 0666, or 0444 for a read-only file.
    unsigned permissions = 0;
    // The names the file has (hard links); 1 where the system does not tell (a directory listing
    // on Windows).
    std::int64_t links = 1;
    // Whether the process's effective user owns it; always on Windows, where no owner is checked.
    bool ownedByProcess = true;
    // Whether a user other than the owner may write to it (a group or others' write bit); never
    // on Windows, where access is by access control lists, which are not read.
    bool othersMayWrite = false;
};

struct DirectoryEntry {
    std::string name;
    EntryStatus status;
};

// The finest step of a modification time that the file system of this system keeps: a time set
// and read back is the same when rounded down to it.
#if defined(_WIN32)
inline constexpr std::int64_t ModifiedTimeStep = 100;
#else
inline constexpr std::int64_t ModifiedTimeStep = 1;
#endif

// A directory held by its handle. Every name given to its calls is one component in UTF-8 (no
// separator), and no call follows a link at that name: a link is never created through, opened,
// entered or replaced through. On POSIX it holds a descriptor and uses the *at calls with
// O_NOFOLLOW; on Windows it holds a handle that forbids renaming or deleting the directory, and
// refuses any reparse point (a junction or a symbolic link) it would open.
class Folder : public std::enable_shared_from_this<Folder> {
public:
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The working directory; none when it cannot be opened.
    static std::shared_ptr<const Folder> Working();

    // The subdirectory name, made first when missing (made tells whether it was); none when it is
    // not a directory (a link, a junction, a file) or cannot be opened or made.
    std::shared_ptr<const Folder> OpenOrMakeChild(const std::string& name, bool& made) const;

    // The path from the working directory, with the system's separator: "." for the working
    // directory itself, "photos/2024" under it. For messages and for a stop handler's removals.
    const std::string& Path() const { return path; }
    // Path() joined with a name in it; the bare name in the working directory.
    std::string PathOf(const std::string& name) const;

    // What the entry is; none when there is no such entry or it cannot be looked at.
    std::optional<EntryStatus> Look(const std::string& name) const;
    // The names in the directory, without "." and ".."; none listed when it cannot be read.
    std::vector<std::string> Names() const;

    // As CreateNewFile: a file that did not exist, never through an existing name; with the
    // executable bits of executable (0111) as the creation mask lets them, so that no later call
    // need add them (nothing on Windows).
    [[nodiscard]] std::FILE* CreateNewFile(const std::string& name, unsigned executable = 0) const;
    // The same, but writable by its owner alone, whatever the creation mask would let others: a
    // file that no one else may change meanwhile. The same as CreateNewFile on Windows.
    [[nodiscard]] std::FILE* CreateOwnFile(const std::string& name, unsigned executable = 0) const;
    // An existing regular file opened for reading and writing, not through a link; null for
    // anything else.
    [[nodiscard]] std::FILE* OpenExistingFile(const std::string& name) const;
    // An existing regular file opened for reading, not through a link; null for anything else.
    [[nodiscard]] std::FILE* OpenForReading(const std::string& name) const;
    // As MoveReplacing and MoveWithoutReplacing, both names in this directory; durable as they
    // are, or with syncNow false only once Sync has been called after them.
    [[nodiscard]] bool MoveReplacing(const std::string& from, const std::string& to,
                                     bool syncNow = true) const;
    [[nodiscard]] MoveOutcome MoveWithoutReplacing(const std::string& from, const std::string& to,
                                                   bool syncNow = true) const;
    // Puts the directory's entries on the disk, where the system lets a directory be synced;
    // false when that sync failed.
    [[nodiscard]] bool Sync() const;
    // As RemoveFile: a file or a link, never a directory.
    bool RemoveFile(const std::string& name) const;
    // As HoldFile and RemoveUnheldFile, for a name in this directory.
    [[nodiscard]] bool HoldFile(std::FILE* file, const std::string& name) const;
    bool RemoveUnheldFile(const std::string& name) const;
    // Sets the modification time of the directory itself.
    bool SetModifiedTime(std::int64_t nanoseconds) const;

private:
    Folder() = default;
    std::string path;
    // The system's handle: a descriptor on POSIX, a HANDLE on Windows.
    std::intptr_t handle = -1;
    // The directory it lies in, held for as long as it is, where the system needs that to keep
    // the path fixed (Windows).
    std::shared_ptr<const Folder> parent;
    friend struct FolderAccess;
};

// Puts the files' written bytes on the disk, as FlushToDisk does for each, in as few steps as the
// system allows: one sync of each file system they are on (syncfs) rather than one a file, and
// where that sync fails each file of it on its own, which tells the files it lost from the rest.
// Each file is in the folder of the same place in folders, whose file system it is on: a look at
// each folder tells the file systems apart, where one at each file would cost a call a file. The
// system's error for each file, 0 for one that is on the disk.
[[nodiscard]] std::vector<int> SyncFiles(const std::vector<std::FILE*>& files,
                                         const std::vector<const Folder*>& folders);
// Puts the folders' entries on the disk, as Sync does for each, in the same few steps: the
// system's error for each folder, 0 for one that is on the disk or that cannot be synced.
[[nodiscard]] std::vector<int> SyncFolders(
    const std::vector<std::shared_ptr<const Folder>>& folders);

// Sets the modification time of an open file (nanoseconds since 1970 UTC).
bool SetModifiedTime(std::FILE* file, std::int64_t nanoseconds);
// Adds the executable bits of permissions (0111) to the open file's, as the process's file mode
// creation mask lets them; nothing on Windows.
bool AddExecutableBits(std::FILE* file, unsigned permissions);
// Adds the permission bits of 0777 given to the open file's, as the creation mask lets them;
// nothing on Windows.
bool AddPermissionBits(std::FILE* file, unsigned permissions);
// The process's file mode creation mask, read once for a batch of files; 0 on Windows.
unsigned FileCreationMask();
// The same as AddPermissionBits for a file whose bits are those it was created with (createdWith
// as mask let them): the file is not looked at, and not changed when it has the bits already.
bool AddPermissionBits(std::FILE* file, unsigned permissions, unsigned createdWith, unsigned mask);
// What the open file is.
std::optional<EntryStatus> StatusOf(std::FILE* file);

// What the path is, without following a link at its end; none when there is nothing there.
std::optional<EntryStatus> LookAtPath(const char* path);
// The entries of the directory at path (UTF-8), without following links, in no order; none when
// it cannot be read.
std::optional<std::vector<DirectoryEntry>> ListDirectory(const char* path);
// The separator that joins the components of a path on this system.
#if defined(_WIN32)
inline constexpr char PathSeparator = '\\';
#else
inline constexpr char PathSeparator = '/';
#endif

}  // namespace platform
