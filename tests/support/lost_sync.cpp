// Preloaded into a ferry, stands in for a disk that loses writes, as an ext4 whose thin backing
// store has run out does. With FERRY_LOST_SYNC_MARK or FERRY_LOST_SYNC_DIRECTORIES set, a sync of
// a whole file system fails with EIO; so does the own sync of a file whose bytes begin with the
// mark (one not empty), and with FERRY_LOST_SYNC_DIRECTORIES that of any directory. Everything
// else is synced as ever.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool AnyLost() {
    return std::getenv("FERRY_LOST_SYNC_MARK") != nullptr ||
           std::getenv("FERRY_LOST_SYNC_DIRECTORIES") != nullptr;
}

bool Lost(int fd) {
    struct stat status {};
    if (!AnyLost() || ::fstat(fd, &status) != 0) {
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        return std::getenv("FERRY_LOST_SYNC_DIRECTORIES") != nullptr;
    }
    const char* mark = std::getenv("FERRY_LOST_SYNC_MARK");
    if (!S_ISREG(status.st_mode) || mark == nullptr || *mark == '\0') {
        return false;
    }
    // Read through a description of its own: the file may be open for writing only.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int reading = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (reading < 0) {
        return false;
    }
    std::string begins(std::strlen(mark), '\0');
    const ssize_t read = ::pread(reading, begins.data(), begins.size(), 0);
    ::close(reading);
    return read == static_cast<ssize_t>(begins.size()) && begins == mark;
}

int Failed() {
    errno = EIO;
    return -1;
}

}  // namespace

extern "C" {

int fsync(int fd) { return Lost(fd) ? Failed() : static_cast<int>(::syscall(SYS_fsync, fd)); }

int fdatasync(int fd) {
    return Lost(fd) ? Failed() : static_cast<int>(::syscall(SYS_fdatasync, fd));
}

int syncfs(int fd) noexcept {
    return AnyLost() ? Failed() : static_cast<int>(::syscall(SYS_syncfs, fd));
}

}  // extern "C"
