// What ferry needs from Windows beyond the socket library itself, which platform.h includes.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int MillisecondsPerSecond = 1000;

// The handler of stop requests runs on a thread of its own while the main thread goes on, so the
// name it removes is a copy under a lock, never a string that may be freed meanwhile.
SRWLOCK stopLock = SRWLOCK_INIT;
char fileToRemoveWhenStopped[MAX_PATH] = "";

BOOL WINAPI RemoveFileAndStop(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
        event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Kept until the process ends, so that no file is named after this one is gone.
        ::AcquireSRWLockExclusive(&stopLock);
        if (fileToRemoveWhenStopped[0] != '\0') {
            ::DeleteFileA(fileToRemoveWhenStopped);
        }
    }
    return FALSE;  // the next handler, the system's, ends the process as the event asks
}

HANDLE HandleOf(std::FILE* stream) {
    // The C runtime hands out its handles as integers; this is how Windows gives them back.
    return reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        ::_get_osfhandle(::_fileno(stream)));
}

}  // namespace

namespace platform {

bool AllowRebindOverTimeWait(SOCKET /*s*/) {
    // Windows already lets a new listener bind a port that only connections in TIME_WAIT hold;
    // SO_REUSEADDR there would let ferry take over a port that another program listens on.
    return true;
}

bool SendWithoutDelay(SOCKET s) {
    BOOL on = TRUE;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                        sizeof on) == 0;
}

bool SetReceiveBuffer(SOCKET s, int bytes) {
    return ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof bytes) == 0;
}

bool SetIdleTimeouts(SOCKET s, int seconds) {
    // Windows takes these timeouts as a DWORD of milliseconds, not as a timeval.
    DWORD limit = static_cast<DWORD>(seconds) * MillisecondsPerSecond;
    const char* value = reinterpret_cast<const char*>(&limit);
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit) == 0 &&
           ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit) == 0;
}

bool SetReceiveTimeout(SOCKET s, int milliseconds) {
    DWORD limit = static_cast<DWORD>(milliseconds);
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                        sizeof limit) == 0;
}

int WaitReadable(SOCKET s, int milliseconds) {
    // select, not a receive timeout: a receive that timed out leaves a Windows socket unusable.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    int ready = ::select(0, &readable, nullptr, nullptr, milliseconds < 0 ? nullptr : &limit);
    return ready == SOCKET_ERROR ? -1 : ready;
}

bool IsTimeoutError(int error) { return error == WSAETIMEDOUT; }

bool IsInterruption(int error) { return error == WSAEINTR; }

bool IsPassingAcceptError(int error) {
    return error == WSAEMFILE || error == WSAENOBUFS || error == WSAECONNRESET ||
           error == WSAECONNABORTED || error == WSAEINTR;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string ErrorText(int error) {
    char text[256] = "";
    DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    // The system's messages end with a full stop and CR LF; ferry's reasons end bare.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        --length;
    }
    return length > 0 ? std::string(text, length) : "error " + std::to_string(error);
}

void SleepMilliseconds(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

bool IsTerminal(std::FILE* stream) {
    // _isatty also holds for NUL and other character devices; only a console shows a line.
    DWORD mode = 0;
    return ::GetConsoleMode(HandleOf(stream), &mode) != 0;
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

bool ChangeDirectory(const char* path) { return ::SetCurrentDirectoryA(path) != 0; }

int LastFileError() { return static_cast<int>(::GetLastError()); }

// Windows has no FIFOs under plain paths, so an ordinary open never waits.
std::FILE* OpenForReading(const char* path) { return std::fopen(path, "rb"); }

std::FILE* CreateNewFile(const char* name) {
    // Shared for deletion as well, so that a stop request can remove the file while it is written.
    HANDLE handle =
        ::CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        ::DeleteFileA(name);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "wb");
    if (file == nullptr) {
        ::_close(fd);
        ::_unlink(name);
    }
    return file;
}

bool FlushToDisk(std::FILE* file) {
    return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
}

bool ReplaceFile(const char* from, const char* to) {
    // rename on Windows refuses to replace an existing file; this moves over it in one step.
    return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::int64_t RegularFileSize(std::FILE* file) {
    HANDLE handle = HandleOf(file);
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        ::GetFileInformationByHandle(handle, &information) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
}

void HandleStopRequests() { ::SetConsoleCtrlHandler(RemoveFileAndStop, TRUE); }

void RemoveWhenStopped(const char* name) {
    ::AcquireSRWLockExclusive(&stopLock);
    fileToRemoveWhenStopped[0] = '\0';
    // The names are short temporary names; one that does not fit is not removed at all.
    if (name != nullptr && std::strlen(name) < sizeof fileToRemoveWhenStopped) {
        std::memcpy(fileToRemoveWhenStopped, name, std::strlen(name) + 1);
    }
    ::ReleaseSRWLockExclusive(&stopLock);
}

}  // namespace platform
