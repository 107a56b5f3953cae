#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// A file on its way in. It is written under a temporary name beside its final one and moved into
// place only when whole, so a broken transfer never touches an existing file of that name. Its one
// release path is the destructor: a file not stored by then is removed.
class IncomingFile {
public:
    IncomingFile() = default;
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // Creates the temporary file that is to become name; false when none can be made.
    [[nodiscard]] bool Create(std::string name);

    // Takes the announced size; false when it is more than the disk has free or more than the
    // process may write into one file, so that nothing is written that could only fail.
    [[nodiscard]] bool FitsOnDisk(std::int64_t announced);

    // For a file whose size was not announced: whether length bytes more, after the written ones,
    // fit on the disk and within the file-size limit, asked before each write.
    [[nodiscard]] bool FitsOnDiskAfter(std::int64_t written, int length);

    [[nodiscard]] bool Write(const char* data, int length);

    // Puts the file on the disk and moves it to its final name, or with keep to the first free
    // kept name; it is closed with this object. False leaves no trace of it.
    [[nodiscard]] bool Store(bool keep);

    // The name it is stored under, once stored.
    const std::string& Name() const { return finalName; }
    std::int64_t Size() const { return size < 0 ? 0 : size; }
    std::chrono::steady_clock::duration Age() const {
        return std::chrono::steady_clock::now() - started;
    }
    std::optional<std::uint64_t> FreeSpace() const { return freeSpace; }
    // The file-size limit that the announced size is beyond, if it is.
    std::optional<std::uint64_t> ExceededSizeLimit() const { return exceededSizeLimit; }

private:
    bool MoveToFreeName();

    std::string finalName;
    std::string temporaryName;
    std::FILE* file = nullptr;
    bool created = false;
    // Named to the stop handler, which removes the file if the process is stopped meanwhile.
    bool removedWhenStopped = false;
    bool stored = false;
    std::int64_t size = 0;
    std::optional<std::uint64_t> freeSpace;
    std::optional<std::uint64_t> exceededSizeLimit;
    std::chrono::steady_clock::time_point started;
};
