#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "console/server_report.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "rules/names.h"
#include "store/room.h"

// A file on its way in. It is written under a working name beside its final one and moved into
// place only when whole, so a broken transfer never touches an existing file of that name. Its one
// release path is the destructor: a file not stored by then is removed, unless it is a partial
// file kept for its transfer to be resumed.
class IncomingFile {
public:
    IncomingFile() = default;
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // Creates the temporary file that is to become name in the working directory, or in folder;
    // false when none can be made. shownPath is the path that lines and answers name it by; the
    // executable bits of permissions (0111) are the file's from its creation.
    [[nodiscard]] bool Create(std::string name);
    [[nodiscard]] bool Create(std::shared_ptr<const platform::Folder> into, std::string name,
                              const std::string& shownPath, unsigned permissions = 0);
    // The same for a file whose transfer may be resumed: it is written under partialName, which
    // stays when the transfer breaks (KeepPartial) for the next transfer of it to continue. When
    // another server holds that name, a temporary name serves, and nothing is kept. With
    // replacing, a partial file of that name that no server holds makes way first. The permissions
    // are those a temporary file takes from its creation; a partial file, which may be kept, gets
    // its executable bits only once whole.
    [[nodiscard]] bool CreateResumable(std::shared_ptr<const platform::Folder> into,
                                       std::string name, const std::string& shownPath,
                                       std::string partialName, bool replacing,
                                       unsigned permissions = 0);
    // Continues the partial file, open and held, of which held bytes came before.
    void Continue(std::shared_ptr<const platform::Folder> into, std::string name,
                  const std::string& shownPath, std::string partialName, std::FILE* partial,
                  std::int64_t held);
    // From now on the file stays under its partial name when it is not stored: its transfer
    // broke, and what arrived of it is whole.
    void KeepPartial() { keepPartial = resumable; }

    // Takes the announced size; false when what is still to come is more than the disk has free or
    // the file more than the process may write into one, so that nothing is written that could
    // only fail. Without a room of the caller's, the system is asked for this file alone.
    [[nodiscard]] bool FitsOnDisk(std::int64_t announced);
    [[nodiscard]] bool FitsOnDisk(std::int64_t announced, Room& room);

    // For a file whose size was not announced: whether length bytes more, after the written ones,
    // fit on the disk and within the file-size limit, asked before each write.
    [[nodiscard]] bool FitsOnDiskAfter(std::int64_t written, int length, Room& room);

    [[nodiscard]] bool Write(const char* data, int length);

    // Storing, in steps, for files stored together (see CommitFiles): the time and bits set, then
    // once the files are on the disk (SyncFiles on their streams) each moved into place, or with
    // keep to the first free kept name, and their directories synced (SyncFolders) before
    // they are said to be stored. False leaves no trace of it; it is closed with this object.
    // mask is the process's file creation mask, read once for the batch.
    [[nodiscard]] bool Prepare(std::optional<std::int64_t> modifiedNanoseconds,
                               unsigned permissions, unsigned mask);
    std::FILE* Stream() const { return file; }
    [[nodiscard]] bool Place(bool keep);
    const std::shared_ptr<const platform::Folder>& Folder() const { return folder; }
    // Once it is stored, name and all: the partial file of the same file that it could not be
    // written under is of no more use, and goes unless a server holds it.
    void Stored();

    // The name it is stored under in its directory, once stored, and the path shown for it.
    const std::string& Name() const { return finalName; }
    std::string ShownPath() const { return shownPrefix + finalName; }
    std::int64_t Size() const { return size < 0 ? 0 : size; }
    // The bytes that it held before this transfer: those of a partial file continued.
    std::int64_t Held() const { return held; }
    std::chrono::steady_clock::duration Age() const {
        return std::chrono::steady_clock::now() - started;
    }
    std::optional<std::uint64_t> FreeSpace() const { return freeSpace; }
    // The file-size limit that the announced size is beyond, if it is.
    std::optional<std::uint64_t> ExceededSizeLimit() const { return exceededSizeLimit; }

private:
    // Takes the room's verdict on what is still to come of the file, and what it said.
    bool Judged(RoomVerdict verdict, const Room& room);
    void Place(std::shared_ptr<const platform::Folder> into, std::string name,
               const std::string& shownPath);
    void Opened();
    bool MoveToFreeName();

    std::shared_ptr<const platform::Folder> folder;
    std::string finalName;
    std::string shownPrefix;
    std::string workingName;
    // The partial file's name that was taken when this one was created, and stays.
    std::string passedPartial;
    std::FILE* file = nullptr;
    bool created = false;
    // The mode it was created with, while its bits are those: none for a partial file continued.
    std::optional<unsigned> createdWith;
    bool resumable = false;
    bool keepPartial = false;
    // Named to the stop handler, which removes the file if the process is stopped meanwhile.
    std::optional<platform::StopRemoval> removedWhenStopped;
    bool stored = false;
    std::int64_t size = 0;
    std::int64_t held = 0;
    std::optional<std::uint64_t> freeSpace;
    std::optional<std::uint64_t> exceededSizeLimit;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The rules of the names that this system's file systems store.
FileNameRules NameRulesHere();

// The name to store an announced file under, from the name the rules leave of it: none when that
// is unusable, is the server's own, or (without keep) is a directory, which would fail the file
// only once it had arrived whole.
std::optional<std::string> NameToStore(const std::optional<std::string>& stored, bool keep);

// Gives the file up, removing what of it had arrived (none is fine): what is known of it for the
// words that say why it was not stored.
NotStoredDetail GiveUp(std::unique_ptr<IncomingFile> file);
