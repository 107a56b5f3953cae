#include "store/incoming_file.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/process.h"
#include "rules/working_names.h"

namespace {

// Names tried for the temporary file before the server gives up on creating one.
constexpr int TemporaryNameAttempts = 100;
// Kept names tried, "NAME (1).EXT" and on, before a file is given up as not storable.
constexpr int KeptNameAttempts = 10000;

}  // namespace

IncomingFile::~IncomingFile() {
    // Removed while still open and held, so that no sweep can take it for a leftover meanwhile.
    if (created && !stored && !keepPartial) {
        folder->RemoveFile(workingName);
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    // Forgotten last: a stop at any point before still finds the file named, one after finds
    // none.
    if (removedWhenStopped) {
        platform::ForgetWhenStopped(*removedWhenStopped);
    }
}

void IncomingFile::Place(std::shared_ptr<const platform::Folder> into, std::string name,
                         const std::string& shownPath) {
    folder = std::move(into);
    finalName = std::move(name);
    shownPrefix =
        shownPath.substr(0, shownPath.size() - std::min(shownPath.size(), finalName.size()));
    started = std::chrono::steady_clock::now();
}

void IncomingFile::Opened() {
    created = true;
    // Whole blocks are handed over; a stdio buffer would only copy them once more. (A partial
    // file continued has had its buffering set when it was opened.)
    if (held == 0) {
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    // A partial file outlives a stop, to be resumed; a temporary one does not.
    if (!resumable) {
        // Its path from the working directory, which the handler copies.
        removedWhenStopped = platform::RemoveWhenStopped(folder->PathOf(workingName).c_str());
    }
}

bool IncomingFile::Create(std::string name) {
    std::shared_ptr<const platform::Folder> working = platform::Folder::Working();
    if (!working) {
        return false;
    }
    const std::string shown = name;
    return Create(std::move(working), std::move(name), shown);
}

bool IncomingFile::Create(std::shared_ptr<const platform::Folder> into, std::string name,
                          const std::string& shownPath, unsigned permissions) {
    Place(std::move(into), std::move(name), shownPath);
    for (int attempt = 0; attempt < TemporaryNameAttempts && file == nullptr; ++attempt) {
        const std::optional<std::uint64_t> random = platform::RandomNumber();
        if (!random) {
            break;
        }
        workingName = TemporaryFileName(*random);
        file = folder->CreateNewFile(workingName, permissions);
        // Held for as long as it is open, which is what tells another server's sweep that it is
        // no leftover. One that a sweep took before the lock is given up for a new name.
        if (file != nullptr && !folder->HoldFile(file, workingName)) {
            folder->RemoveFile(workingName);
            std::fclose(file);
            file = nullptr;
        }
    }
    if (file != nullptr) {
        createdWith = 0666U | (permissions & 0111U);
        Opened();
    }
    return created;
}

bool IncomingFile::CreateResumable(std::shared_ptr<const platform::Folder> into, std::string name,
                                   const std::string& shownPath, std::string partialName,
                                   bool replacing, unsigned permissions) {
    // A partial file of that name that is not to be continued (too old, too long, or not the
    // file's) makes way, unless another server is writing it.
    if (replacing) {
        into->RemoveUnheldFile(partialName);
    }
    // No one else may write it while it waits, or its bytes could change under the hash kept of
    // them; Prepare gives the others what the creation mask lets them once it is whole.
    // A partial file may be kept, and stays as it was made until it is whole: its executable bits
    // come with the others' once it is.
    file = into->CreateOwnFile(partialName);
    if (file != nullptr && !into->HoldFile(file, partialName)) {
        std::fclose(file);
        file = nullptr;
    }
    if (file == nullptr) {
        passedPartial = std::move(partialName);
        return Create(std::move(into), std::move(name), shownPath, permissions);
    }
    Place(std::move(into), std::move(name), shownPath);
    workingName = std::move(partialName);
    resumable = true;
    createdWith = 0644U;
    Opened();
    return true;
}

void IncomingFile::Continue(std::shared_ptr<const platform::Folder> into, std::string name,
                            const std::string& shownPath, std::string partialName,
                            std::FILE* partial, std::int64_t heldBytes) {
    Place(std::move(into), std::move(name), shownPath);
    workingName = std::move(partialName);
    file = partial;
    held = heldBytes;
    resumable = true;
    // A stream read to its end is written at its end only after a seek.
    std::fseek(file, 0, SEEK_END);
    Opened();
}

bool IncomingFile::FitsOnDisk(std::int64_t announced) {
    Room alone;
    return FitsOnDisk(announced, alone);
}

bool IncomingFile::FitsOnDisk(std::int64_t announced, Room& room) {
    size = announced;
    // The bytes held take their room already.
    return Judged(
        room.Take(static_cast<std::uint64_t>(Size() - held), static_cast<std::uint64_t>(Size())),
        room);
}

bool IncomingFile::FitsOnDiskAfter(std::int64_t written, int length, Room& room) {
    size = written + length;
    // What is written already takes its room; only the next bytes need more.
    return Judged(room.Take(static_cast<std::uint64_t>(length), static_cast<std::uint64_t>(size)),
                  room);
}

bool IncomingFile::Judged(RoomVerdict verdict, const Room& room) {
    freeSpace = room.Last().free;
    if (verdict == RoomVerdict::BeyondSizeLimit) {
        exceededSizeLimit = room.Last().sizeLimit;
    }
    return verdict == RoomVerdict::Fits;
}

bool IncomingFile::Write(const char* data, int length) {
    return std::fwrite(data, 1, static_cast<std::size_t>(length), file) ==
           static_cast<std::size_t>(length);
}

bool IncomingFile::Prepare(std::optional<std::int64_t> modifiedNanoseconds, unsigned permissions,
                           unsigned mask) {
    const unsigned added = (permissions & 0111U) | (resumable ? 0022U : 0U);
    // A file whose bits are known from its creation is not looked at for them.
    return std::fflush(file) == 0 &&
           (!modifiedNanoseconds || platform::SetModifiedTime(file, *modifiedNanoseconds)) &&
           (added == 0 ||
            (createdWith ? platform::AddPermissionBits(file, added, *createdWith, mask)
                         : platform::AddPermissionBits(file, added)));
}

bool IncomingFile::Place(bool keep) {
    stored = keep ? MoveToFreeName() : folder->MoveReplacing(workingName, finalName, false);
    return stored;
}

void IncomingFile::Stored() {
    if (!passedPartial.empty()) {
        folder->RemoveUnheldFile(passedPartial);
        passedPartial.clear();
    }
}

bool IncomingFile::MoveToFreeName() {
    const std::string announced = finalName;
    for (int number = 0; number < KeptNameAttempts; ++number) {
        finalName = KeptName(announced, number);
        switch (folder->MoveWithoutReplacing(workingName, finalName, false)) {
        case platform::MoveOutcome::Moved:
            return true;
        case platform::MoveOutcome::NameTaken:
            break;
        case platform::MoveOutcome::Failed:
            return false;
        }
    }
    return false;
}

FileNameRules NameRulesHere() {
    return platform::HasWindowsFileNames ? FileNameRules::Windows : FileNameRules::Posix;
}

std::optional<std::string> NameToStore(const std::optional<std::string>& stored, bool keep) {
    if (!stored || IsServersOwnName(*stored) || (!keep && platform::IsDirectory(stored->c_str()))) {
        return std::nullopt;
    }
    return stored;
}

NotStoredDetail GiveUp(std::unique_ptr<IncomingFile> file) {
    NotStoredDetail detail;
    if (file) {
        detail.size = file->Size();
        detail.freeSpace = file->FreeSpace();
        detail.sizeLimit = file->ExceededSizeLimit();
        detail.took = file->Age();
        detail.resumed = file->Held() > 0;
    }
    return detail;
}
