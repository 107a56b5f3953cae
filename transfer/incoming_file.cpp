#include "transfer/incoming_file.h"

#include "platform/files.h"
#include "platform/process.h"
#include "transfer/server_rules.h"

namespace {

// Names tried for the temporary file before the server gives up on creating one.
constexpr int TemporaryNameAttempts = 100;
// Kept names tried, "NAME (1).EXT" and on, before a file is given up as not storable.
constexpr int KeptNameAttempts = 10000;

}  // namespace

IncomingFile::~IncomingFile() {
    // Removed while still open and held, so that no sweep can take it for a leftover meanwhile.
    if (created && !stored) {
        platform::RemoveFile(temporaryName.c_str());
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    // Forgotten last: a stop at any point before still finds the file named, one after finds
    // none.
    if (removedWhenStopped) {
        platform::ForgetWhenStopped(temporaryName.c_str());
    }
}

bool IncomingFile::Create(std::string name) {
    finalName = std::move(name);
    started = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < TemporaryNameAttempts && file == nullptr; ++attempt) {
        const std::optional<std::uint64_t> random = platform::RandomNumber();
        if (!random) {
            break;
        }
        temporaryName = TemporaryFileName(*random);
        file = platform::CreateNewFile(temporaryName.c_str());
        // Held for as long as it is open, which is what tells another server's sweep that it is
        // no leftover. One that a sweep took before the lock is given up for a new name.
        if (file != nullptr && !platform::HoldFile(file, temporaryName.c_str())) {
            platform::RemoveFile(temporaryName.c_str());
            std::fclose(file);
            file = nullptr;
        }
    }
    created = file != nullptr;
    if (created) {
        // Whole blocks are handed over; a stdio buffer would only copy them once more.
        std::setvbuf(file, nullptr, _IONBF, 0);
        removedWhenStopped = platform::RemoveWhenStopped(temporaryName.c_str());
    }
    return created;
}

bool IncomingFile::FitsOnDisk(std::int64_t announced) {
    size = announced;
    freeSpace = platform::FreeDiskSpace(".");
    const auto bytes = static_cast<std::uint64_t>(Size());
    // Read for each file, as the limit may be changed while the server runs.
    if (const std::optional<std::uint64_t> limit = platform::FileSizeLimit();
        limit && bytes > *limit) {
        exceededSizeLimit = limit;
        return false;
    }
    // A system that cannot tell lets the writes find out.
    return !freeSpace || bytes <= *freeSpace;
}

bool IncomingFile::FitsOnDiskAfter(std::int64_t written, int length) {
    size = written + length;
    freeSpace = platform::FreeDiskSpace(".");
    if (const std::optional<std::uint64_t> limit = platform::FileSizeLimit();
        limit && static_cast<std::uint64_t>(size) > *limit) {
        exceededSizeLimit = limit;
        return false;
    }
    // What is written already takes its room; only the next bytes need more.
    return !freeSpace || static_cast<std::uint64_t>(length) <= *freeSpace;
}

bool IncomingFile::Write(const char* data, int length) {
    return std::fwrite(data, 1, static_cast<std::size_t>(length), file) ==
           static_cast<std::size_t>(length);
}

bool IncomingFile::Store(bool keep) {
    // Moved while still open and held: closed first, it could be swept away as a leftover before
    // the move. Once on the disk, nothing that closing could report is lost.
    stored = platform::FlushToDisk(file) &&
             (keep ? MoveToFreeName()
                   : platform::MoveReplacing(temporaryName.c_str(), finalName.c_str()));
    return stored;
}

bool IncomingFile::MoveToFreeName() {
    const std::string announced = finalName;
    for (int number = 0; number < KeptNameAttempts; ++number) {
        finalName = KeptName(announced, number);
        switch (platform::MoveWithoutReplacing(temporaryName.c_str(), finalName.c_str())) {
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
