// What ferry needs from Windows beyond the socket headers, which sockets.h includes.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/stop_removals.h"
#include "platform/stop_words.h"
#include "platform/worker.h"
// After sockets.h, whose winsock2.h must come before windows.h; shellapi.h needs its types.
#include <shellapi.h>
#include <windows.h>
// After windows.h, whose types they use: the interfaces' names and addresses, and random
// numbers.
#include <bcrypt.h>
#include <iphlpapi.h>

namespace {

constexpr int MillisecondsPerSecond = 1000;

// The handler of stop requests runs on a thread of its own while the others go on, so the names
// it removes are copies in slots of its own, never strings that may be freed meanwhile.
platform::StopRemovalSlots<wchar_t> filesToRemoveWhenStopped;
platform::StopWords stopWords;
// The exit status a stop request ends with; none leaves the end to the system.
std::atomic<int> stopStatus{-1};

// Reads the text in UTF-8 or, when it is not UTF-8, in the ANSI code page: strictly in both when
// asked, otherwise with stand-ins for what the code page lacks. None when it is neither.
std::optional<std::wstring> Widen(std::string_view text, bool strict) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    for (const UINT codePage : {CP_UTF8, CP_ACP}) {
        const DWORD flags = strict || codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int length = ::MultiByteToWideChar(codePage, flags, text.data(), size, nullptr, 0);
        if (length > 0) {
            std::wstring wide(static_cast<std::size_t>(length), L'\0');
            ::MultiByteToWideChar(codePage, flags, text.data(), size, wide.data(), length);
            return wide;
        }
    }
    return std::nullopt;
}

// Names reach this layer in UTF-8, as they travel, and go to Windows through its wide calls: the
// narrow ones read the ANSI code page, which holds few scripts. A name that is not UTF-8 comes
// from a peer that sent its own ANSI code page, and is read in this system's; strictly, since a
// lenient reading could make a separator or a dot of bytes that the checks of the name took for
// neither. None, with the error set, when it is neither.
std::optional<std::wstring> WideName(const char* name) {
    std::optional<std::wstring> wide = Widen(name, true);
    if (!wide) {
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    }
    return wide;
}

std::string Utf8(const wchar_t* wide) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
    text.pop_back();
    return text;
}

BOOL WINAPI RemoveFileAndStop(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
        event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Every slot stays taken until the process ends, so that no file is named after this.
        filesToRemoveWhenStopped.TakeAll([](const wchar_t* name) { ::DeleteFileW(name); });
        // Written as they are: the words are UTF-8, which the console of a test or a pipe takes.
        static char words[platform::StopWords::Room + 1] = {'\r'};
        if (const std::size_t length = stopWords.CopyInto(words + 1); length > 0) {
            const auto total = static_cast<DWORD>(length) + 1;
            DWORD written = 0;
            ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), words, total, &written, nullptr);
        }
        if (const int status = stopStatus.load(); status >= 0) {
            ::ExitProcess(static_cast<UINT>(status));
        }
    }
    return FALSE;  // the next handler, the system's, ends the process as the event asks
}

HANDLE HandleOf(std::FILE* stream) {
    // The C runtime hands out its handles as integers; this is how Windows gives them back.
    return reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        ::_get_osfhandle(::_fileno(stream)));
}

// A byte-range lock over every byte a file can have, shared or exclusive; it ends when the handle
// is closed or the process ends. A shared one is refused while another handle holds an exclusive
// one.
bool LockWhole(HANDLE handle, DWORD flags) {
    OVERLAPPED from{};
    return ::LockFileEx(handle, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &from) !=
           0;
}

// A file that did not exist. Shared for deletion as well, so that a stop request can remove the
// file while it is written and it can be moved into place while still open and held; a link at
// the name is an existing entry, never followed to make its target.
std::FILE* CreateNewFileAt(const std::wstring& name) {
    HANDLE handle = ::CreateFileW(
        name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        ::DeleteFileW(name.c_str());
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "wb");
    if (file == nullptr) {
        ::_close(fd);
        ::_wunlink(name.c_str());
    }
    return file;
}

bool IsReparsePoint(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// What the attributes of an entry say it is, a reparse point being a link whatever it leads to.
platform::EntryKind KindOf(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return platform::EntryKind::Link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return platform::EntryKind::Directory;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return platform::EntryKind::Other;
    }
    return platform::EntryKind::File;
}

// 100 ns steps since 1601 UTC, and the count of them at 1970.
constexpr std::int64_t FileTimeTicksAt1970 = 116444736000000000;
constexpr std::int64_t NanosecondsPerFileTimeTick = 100;

std::int64_t NanosecondsOf(const FILETIME& time) {
    const std::uint64_t raw =
        static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    const auto ticks = static_cast<std::int64_t>(
        std::min<std::uint64_t>(raw, std::numeric_limits<std::int64_t>::max()));
    // Nanoseconds hold 1677 to 2262; a time outside (a file dated 1601, as some are) is the
    // nearest that fits.
    constexpr std::int64_t earliest =
        std::numeric_limits<std::int64_t>::min() / NanosecondsPerFileTimeTick;
    constexpr std::int64_t latest =
        std::numeric_limits<std::int64_t>::max() / NanosecondsPerFileTimeTick;
    const std::int64_t since1970 = std::clamp(ticks - FileTimeTicksAt1970, earliest, latest);
    return since1970 * NanosecondsPerFileTimeTick;
}

// Rounded down, also before 1970.
FILETIME FileTimeOf(std::int64_t nanoseconds) {
    std::int64_t ticks = nanoseconds / NanosecondsPerFileTimeTick;
    if (nanoseconds % NanosecondsPerFileTimeTick < 0) {
        --ticks;
    }
    const auto since1601 = static_cast<std::uint64_t>(ticks + FileTimeTicksAt1970);
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(since1601 & 0xFFFFFFFFU);
    time.dwHighDateTime = static_cast<DWORD>(since1601 >> 32);
    return time;
}

platform::EntryStatus StatusFrom(DWORD attributes, DWORD sizeHigh, DWORD sizeLow,
                                 const FILETIME& modified) {
    platform::EntryStatus status;
    status.kind = KindOf(attributes);
    status.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(sizeHigh) << 32 | sizeLow);
    status.modifiedNanoseconds = NanosecondsOf(modified);
    status.permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return status;
}

// Names that would leave the directory, or reach past the end of the C string, are no entry of
// it.
bool IsOneName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

// The directory's handle, held without sharing deletion, so that no one can rename or remove it
// meanwhile. For a child a reparse point (a junction, a symbolic link) is refused, as the entry
// itself and as what its handle shows; the name could have been swapped in between. Without the
// right to set attributes, a handle that serves the rest.
HANDLE OpenDirectory(const std::wstring& path, bool refuseReparsePoint) {
    if (refuseReparsePoint) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return INVALID_HANDLE_VALUE;
        }
        if (IsReparsePoint(attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            ::SetLastError(ERROR_DIRECTORY);
            return INVALID_HANDLE_VALUE;
        }
    }
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (refuseReparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (const DWORD attributeRight : {DWORD{FILE_WRITE_ATTRIBUTES}, DWORD{0}}) {
        handle = ::CreateFileW(
            path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | attributeRight | SYNCHRONIZE,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED) {
            break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return handle;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(handle, &information) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (refuseReparsePoint && IsReparsePoint(information.dwFileAttributes))) {
        ::CloseHandle(handle);
        ::SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// An existing regular file, never a reparse point, as a stream in the mode given.
std::FILE* OpenRegular(const std::wstring& name, DWORD access, int flags, const char* mode) {
    if (IsReparsePoint(::GetFileAttributesW(name.c_str()))) {
        ::SetLastError(ERROR_CANT_ACCESS_FILE);
        return nullptr;
    }
    // Shared with everyone, so that a partial file can still be moved into place while open.
    HANDLE handle =
        ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        ::GetFileInformationByHandle(handle, &information) == 0 ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::CloseHandle(handle);
        ::SetLastError(ERROR_CANT_ACCESS_FILE);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, mode);
    if (file == nullptr) {
        ::_close(fd);
    }
    return file;
}

bool SetModifiedTimeOf(HANDLE handle, std::int64_t nanoseconds) {
    const FILETIME time = FileTimeOf(nanoseconds);
    return ::SetFileTime(handle, nullptr, nullptr, &time) != 0;
}

}  // namespace

namespace platform {

bool StartSockets() {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void StopSockets() { ::WSACleanup(); }

int LastSocketError() { return ::WSAGetLastError(); }

bool AllowRebindOverTimeWait(SOCKET /*s*/) {
    // Windows already lets a new listener bind a port that only connections in TIME_WAIT hold;
    // SO_REUSEADDR there would let ferry take over a port that another program listens on.
    return true;
}

bool ClearIPv6Only(SOCKET s) {
    DWORD off = 0;
    return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                        sizeof off) == 0;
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

int WaitForReadable(SocketWatch* watches, int count, int milliseconds) {
    std::vector<WSAPOLLFD> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        entries.push_back({watches[i].socket, POLLRDNORM, 0});
    }
    const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), milliseconds);
    for (int i = 0; i < count; ++i) {
        // A reset or a hang-up is readable too: the receive that follows says which.
        watches[i].readable = ready > 0 && entries[static_cast<std::size_t>(i)].revents != 0;
    }
    return ready == SOCKET_ERROR ? -1 : ready;
}

std::vector<std::string> InterfaceAddresses(bool withIPv6) {
    std::vector<std::string> addresses;
    // The size the call asks for when the first guess is too small, tried a few times since
    // adapters may come and go in between.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    constexpr ULONG flags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result =
            ::GetAdaptersAddresses(withIPv6 ? AF_UNSPEC : AF_INET, flags, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
        return addresses;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            continue;
        }
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            char text[NI_MAXHOST] = "";
            if (::getnameinfo(unicast->Address.lpSockaddr, unicast->Address.iSockaddrLength, text,
                              sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
                addresses.emplace_back(text);
            }
        }
    }
    return addresses;
}

bool IsWritable(SOCKET s) {
    WSAPOLLFD entry{s, POLLWRNORM, 0};
    return ::WSAPoll(&entry, 1, 0) > 0 && (entry.revents & POLLWRNORM) != 0;
}

bool HasWaitingBytes(SOCKET s) {
    u_long waiting = 0;
    return ::ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting > 0;
}

void ShutdownBoth(SOCKET s) {
    ::shutdown(s, SD_BOTH);
    // A shutdown alone ends no select, recv or send blocked on another thread (under Wine they
    // wait out their timeouts); cancelling the socket's I/O ends them at once.
    ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);  // NOLINT(performance-no-int-to-ptr)
}

bool IsTimeoutError(int error) { return error == WSAETIMEDOUT; }

bool IsInterruption(int error) { return error == WSAEINTR; }

bool IsPassingAcceptError(int error) {
    return error == WSAEMFILE || error == WSAENOBUFS || error == WSAECONNRESET ||
           error == WSAECONNABORTED || error == WSAEINTR;
}

ConnectStatus ConnectWithin(SOCKET s, const sockaddr* address, int length, int milliseconds,
                            int& error) {
    error = 0;
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        error = ::WSAGetLastError();
        return ConnectStatus::Failed;
    }
    ConnectStatus status = ConnectStatus::Connected;
    const int started = ::connect(s, address, length) == 0 ? 0 : ::WSAGetLastError();
    if (started != 0 && started != WSAEWOULDBLOCK) {
        error = started;
        status = ConnectStatus::Failed;
    } else if (started != 0) {
        // A connect that fails shows among the sockets with an exception, not the writable ones.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{};
        limit.tv_sec = milliseconds / MillisecondsPerSecond;
        limit.tv_usec = (milliseconds % MillisecondsPerSecond) * MillisecondsPerSecond;
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        int size = sizeof error;
        if (ready == 0) {
            status = ConnectStatus::TimedOut;
        } else if (ready == SOCKET_ERROR) {
            error = ::WSAGetLastError();
            status = ConnectStatus::Failed;
        } else if (FD_ISSET(s, &failed)) {
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
                    0 ||
                error == 0) {
                error = WSAECONNREFUSED;
            }
            status = ConnectStatus::Failed;
        }
    }
    u_long blocking = 0;
    if (::ioctlsocket(s, FIONBIO, &blocking) != 0 && status == ConnectStatus::Connected) {
        error = ::WSAGetLastError();
        status = ConnectStatus::Failed;
    }
    return status;
}

unsigned InterfaceIndex(const char* name) { return ::if_nametoindex(name); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    // The C runtime's argv is in the ANSI code page, which turns what it cannot hold into question
    // marks; the wide command line has every name as it was given.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments(static_cast<std::size_t>(count));
    std::transform(wide, wide + count, arguments.begin(), Utf8);
    ::LocalFree(static_cast<HLOCAL>(wide));
    return arguments;
}

// Another user's process cannot read this one's command line without an administrator's rights.
void HideArgumentValues(int /*argc*/, char** /*argv*/, std::string_view /*prefix*/) {}

std::string ErrorText(int error) {
    // Wide, so that the words come in UTF-8 like everything else ferry writes, not in the ANSI
    // code page.
    wchar_t text[256] = L"";
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(error), 0, text, std::size(text), nullptr);
    // The system's messages end with a full stop and CR LF; ferry's reasons end bare.
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                          text[length - 1] == L'.' || text[length - 1] == L' ')) {
        --length;
    }
    if (length == 0) {
        return "error " + std::to_string(error);
    }
    text[length] = L'\0';  // within the text: the message and its terminator fitted
    return Utf8(text);
}

void SleepMilliseconds(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

bool IsTerminal(std::FILE* stream) {
    // _isatty also holds for NUL and other character devices; only a console shows a line.
    const auto isConsole = [](std::FILE* asked) {
        DWORD mode = 0;
        return ::GetConsoleMode(HandleOf(asked), &mode) != 0;
    };
    // What a standard stream writes to stays for the process's life, and is asked for each file
    // received: it is asked of the system once.
    if (stream == stderr) {
        static const bool errorsAtConsole = isConsole(stderr);
        return errorsAtConsole;
    }
    if (stream == stdout) {
        static const bool outputAtConsole = isConsole(stdout);
        return outputAtConsole;
    }
    return isConsole(stream);
}

int TerminalWidth(std::FILE* stream) {
    // The visible window, not the buffer: a buffer wider than its window scrolls sideways, and a
    // line that fits the window fits the buffer too.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(HandleOf(stream), &info) != 0) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return columns;
        }
    }
    return DefaultTerminalWidth;
}

bool EnableLineControls(std::FILE* stream) {
    // Consoles since Windows 10 take the controls once asked to; older ones refuse the mode.
    HANDLE console = HandleOf(stream);
    DWORD mode = 0;
    return ::GetConsoleMode(console, &mode) != 0 &&
           ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
            ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
}

bool TakeTerminalResize() { return false; }

// The console shows the stop request on the line itself and ends the process with it.
void NoteStatusLine(bool /*shown*/) {}

bool WriteText(std::FILE* stream, std::string_view text) {
    if (!IsTerminal(stream)) {
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    }
    // The C runtime would hand the console bytes, which it reads in its own code page; as
    // characters the text shows whatever that code page is.
    std::fflush(stream);
    const std::wstring wide = Widen(text, false).value_or(L"");
    DWORD written = 0;
    return ::WriteConsoleW(HandleOf(stream), wide.data(), static_cast<DWORD>(wide.size()), &written,
                           nullptr) != 0;
}

bool ChangeDirectory(const char* path) {
    const std::optional<std::wstring> widePath = WideName(path);
    return widePath && ::SetCurrentDirectoryW(widePath->c_str()) != 0;
}

std::string WorkingDirectory() {
    const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring path(length, L'\0');
    if (length == 0 || ::GetCurrentDirectoryW(length, path.data()) != length - 1) {
        return {};
    }
    return Utf8(path.c_str());
}

int LastFileError() { return static_cast<int>(::GetLastError()); }

// Windows has no FIFOs under plain paths, so an ordinary open never waits.
std::FILE* OpenForReading(const char* path) {
    const std::optional<std::wstring> widePath = WideName(path);
    if (!widePath) {
        errno = EILSEQ;
        return nullptr;
    }
    return ::_wfopen(widePath->c_str(), L"rb");
}

std::FILE* StandardInputAsBytes() {
    (void)::_setmode(::_fileno(stdin), _O_BINARY);
    return stdin;
}

bool ReadableByOthers(std::FILE* /*file*/) { return false; }

std::optional<std::string> AskWithoutEcho(const char* prompt) {
    HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    DWORD before = 0;
    if (::GetConsoleMode(input, &before) == 0) {
        ::CloseHandle(input);
        return std::nullopt;
    }
    (void)WriteText(stderr, prompt);
    (void)::SetConsoleMode(input, (before | ENABLE_LINE_INPUT) & ~ENABLE_ECHO_INPUT);
    std::wstring line(1024, L'\0');
    DWORD read = 0;
    const bool got =
        ::ReadConsoleW(input, line.data(), static_cast<DWORD>(line.size()), &read, nullptr) != 0;
    (void)::SetConsoleMode(input, before);
    ::CloseHandle(input);
    (void)WriteText(stderr, "\n");
    if (!got) {
        return std::nullopt;
    }
    line.resize(read);
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) {
        line.pop_back();
    }
    return Utf8(line.c_str());
}

std::FILE* CreateNewFile(const char* name) {
    const std::optional<std::wstring> wideName = WideName(name);
    return wideName ? CreateNewFileAt(*wideName) : nullptr;
}

bool FlushToDisk(std::FILE* file) {
    return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
}

bool MoveReplacing(const char* from, const char* to) {
    // rename on Windows refuses to replace an existing file; this moves over it in one step.
    const std::optional<std::wstring> wideFrom = WideName(from);
    const std::optional<std::wstring> wideTo = WideName(to);
    return wideFrom && wideTo &&
           ::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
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

MoveOutcome MoveWithoutReplacing(const char* from, const char* to) {
    const std::optional<std::wstring> source = WideName(from);
    const std::optional<std::wstring> target = WideName(to);
    if (!source || !target) {
        return MoveOutcome::Failed;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a name that exists, in the same step.
    if (::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
        return MoveOutcome::Moved;
    }
    const DWORD error = ::GetLastError();
    // A directory of that name refuses the move with "access denied"; the name is taken all the
    // same.
    const bool taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
                       ::GetFileAttributesW(target->c_str()) != INVALID_FILE_ATTRIBUTES;
    ::SetLastError(error);
    return taken ? MoveOutcome::NameTaken : MoveOutcome::Failed;
}

std::optional<std::uint64_t> FreeDiskSpace(const char* directory) {
    const std::optional<std::wstring> path = WideName(directory);
    ULARGE_INTEGER available{};
    if (!path || ::GetDiskFreeSpaceExW(path->c_str(), &available, nullptr, nullptr) == 0) {
        return std::nullopt;
    }
    return available.QuadPart;
}

// Windows limits the size of a file by its file system and quota alone, which free space reports.
std::optional<std::uint64_t> FileSizeLimit() { return std::nullopt; }

void TakeOversizeWritesAsFailures() {}

std::vector<std::string> DirectoryNames(const char* directory) {
    std::vector<std::string> names;
    const std::optional<std::wstring> path = WideName(directory);
    if (!path) {
        return names;
    }
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileW((*path + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::string name = Utf8(entry.cFileName);
        if (!name.empty() && name != "." && name != "..") {
            names.push_back(name);
        }
    } while (::FindNextFileW(search, &entry) != 0);
    ::FindClose(search);
    return names;
}

bool IsDirectory(const char* name) {
    // A link to a directory is one too here: a move cannot replace it either.
    const std::optional<std::wstring> path = WideName(name);
    const DWORD attributes = path ? ::GetFileAttributesW(path->c_str()) : INVALID_FILE_ATTRIBUTES;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::string> HomeDirectory() {
    const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
    if (profile == nullptr || *profile == L'\0') {
        return std::nullopt;
    }
    return Utf8(profile);
}

bool IsSameDirectory(const char* one, const char* other) {
    BY_HANDLE_FILE_INFORMATION information[2]{};
    const char* paths[2] = {one, other};
    for (int i = 0; i < 2; ++i) {
        const std::optional<std::wstring> path = WideName(paths[i]);
        // Any access right is enough to read what identifies the file, and the others may share
        // it meanwhile.
        HANDLE handle =
            path ? ::CreateFileW(path->c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                 : INVALID_HANDLE_VALUE;
        if (handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        const bool read = ::GetFileInformationByHandle(handle, &information[i]) != 0;
        ::CloseHandle(handle);
        if (!read || (information[i].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return false;
        }
    }
    return information[0].dwVolumeSerialNumber == information[1].dwVolumeSerialNumber &&
           information[0].nFileIndexHigh == information[1].nFileIndexHigh &&
           information[0].nFileIndexLow == information[1].nFileIndexLow;
}

bool HoldsEntry(const char* directory, const char* name) {
    const std::optional<std::wstring> path =
        WideName((std::string(directory) + '\\' + name).c_str());
    return path && ::GetFileAttributesW(path->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const char* name) {
    const std::optional<std::wstring> path = WideName(name);
    return path && ::DeleteFileW(path->c_str()) != 0;
}

bool HoldFile(std::FILE* file, const char* /*name*/) {
    HANDLE handle = HandleOf(file);
    if (!LockWhole(handle, LOCKFILE_EXCLUSIVE_LOCK)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION) {
            return false;
        }
    }
    // A sweep that removed the file first left it pending deletion, which this handle keeps.
    FILE_STANDARD_INFO standard{};
    return ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ==
               0 ||
           standard.DeletePending == FALSE;
}

bool RemoveUnheldFile(const char* name) {
    const std::optional<std::wstring> path = WideName(name);
    if (!path) {
        return false;
    }
    // Shared with everyone, so that opening it disturbs no holder; a link is opened, not followed.
    HANDLE handle = ::CreateFileW(path->c_str(), GENERIC_READ | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // The file of this handle is removed, the very one whose lock was taken, whatever the name
    // leads to by then.
    const bool removed = ::GetFileType(handle) == FILE_TYPE_DISK &&
                         ::GetFileInformationByHandle(handle, &information) != 0 &&
                         (information.dwFileAttributes &
                          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                         LockWhole(handle, 0) &&
                         ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                                      sizeof disposition) != 0;
    ::CloseHandle(handle);
    return removed;
}

std::optional<std::uint64_t> RandomNumber() {
    std::uint64_t number = 0;
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&number), sizeof number,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return std::nullopt;
    }
    return number;
}

// Makes the folders, whose constructor only this layer may call.
struct FolderAccess {
    static std::shared_ptr<const Folder> Holding(HANDLE handle, std::string path,
                                                 std::shared_ptr<const Folder> parent) {
        std::shared_ptr<Folder> folder(new Folder());
        folder->handle = reinterpret_cast<std::intptr_t>(handle);
        folder->path = std::move(path);
        folder->parent = std::move(parent);
        return folder;
    }
    static HANDLE HandleOf(const Folder& folder) {
        // Kept as the integer the header can hold for any system.
        return reinterpret_cast<HANDLE>(folder.handle);  // NOLINT(performance-no-int-to-ptr)
    }
};

Folder::~Folder() {
    if (HANDLE held = FolderAccess::HandleOf(*this); held != INVALID_HANDLE_VALUE) {
        ::CloseHandle(held);
    }
}

std::shared_ptr<const Folder> Folder::Working() {
    HANDLE handle = OpenDirectory(L".", false);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return FolderAccess::Holding(handle, ".", nullptr);
}

std::shared_ptr<const Folder> Folder::OpenOrMakeChild(const std::string& name, bool& made) const {
    made = false;
    const std::string childPath = PathOf(name);
    const std::optional<std::wstring> widePath =
        IsOneName(name) ? WideName(childPath.c_str()) : std::nullopt;
    if (!widePath) {
        return nullptr;
    }
    made = ::CreateDirectoryW(widePath->c_str(), nullptr) != 0;
    HANDLE child = OpenDirectory(*widePath, true);
    if (child == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // The whole chain stays held: the relative path of the child is only sound while none of the
    // directories on it can be renamed.
    return FolderAccess::Holding(child, childPath, shared_from_this());
}

std::string Folder::PathOf(const std::string& name) const {
    return path == "." ? name : path + PathSeparator + name;
}

std::optional<EntryStatus> Folder::Look(const std::string& name) const {
    return IsOneName(name) ? LookAtPath(PathOf(name).c_str()) : std::nullopt;
}

std::vector<std::string> Folder::Names() const { return DirectoryNames(path.c_str()); }

std::FILE* Folder::CreateNewFile(const std::string& name, unsigned /*executable*/) const {
    return IsOneName(name) ? platform::CreateNewFile(PathOf(name).c_str()) : nullptr;
}

// Who else may write is a matter of the directory's inherited access control lists.
std::FILE* Folder::CreateOwnFile(const std::string& name, unsigned executable) const {
    return CreateNewFile(name, executable);
}

std::FILE* Folder::OpenExistingFile(const std::string& name) const {
    const std::optional<std::wstring> wide =
        IsOneName(name) ? WideName(PathOf(name).c_str()) : std::nullopt;
    return wide ? OpenRegular(*wide, GENERIC_READ | GENERIC_WRITE, _O_RDWR, "r+b") : nullptr;
}

std::FILE* Folder::OpenForReading(const std::string& name) const {
    const std::optional<std::wstring> wide =
        IsOneName(name) ? WideName(PathOf(name).c_str()) : std::nullopt;
    return wide ? OpenRegular(*wide, GENERIC_READ, _O_RDONLY, "rb") : nullptr;
}

// A move is written through to the disk as it is made, so there is nothing left to sync later.
bool Folder::MoveReplacing(const std::string& from, const std::string& to, bool /*syncNow*/) const {
    return IsOneName(from) && IsOneName(to) &&
           platform::MoveReplacing(PathOf(from).c_str(), PathOf(to).c_str());
}

bool Folder::Sync() const { return true; }

std::vector<int> SyncFiles(const std::vector<std::FILE*>& files,
                           const std::vector<const Folder*>& /*folders*/) {
    // Windows syncs a file at a time.
    std::vector<int> errors(files.size());
    std::transform(files.begin(), files.end(), errors.begin(),
                   [](std::FILE* file) { return FlushToDisk(file) ? 0 : LastFileError(); });
    return errors;
}

std::vector<int> SyncFolders(const std::vector<std::shared_ptr<const Folder>>& folders) {
    return std::vector<int>(folders.size(), 0);
}

MoveOutcome Folder::MoveWithoutReplacing(const std::string& from, const std::string& to,
                                         bool /*syncNow*/) const {
    if (!IsOneName(from) || !IsOneName(to)) {
        return MoveOutcome::Failed;
    }
    return platform::MoveWithoutReplacing(PathOf(from).c_str(), PathOf(to).c_str());
}

bool Folder::RemoveFile(const std::string& name) const {
    const std::optional<std::wstring> wide =
        IsOneName(name) ? WideName(PathOf(name).c_str()) : std::nullopt;
    if (!wide) {
        return false;
    }
    // The entry itself is opened and removed by its handle, so that what is removed is the one
    // looked at: a link to a directory goes, a directory put in its place meanwhile stays.
    HANDLE entry = ::CreateFileW(
        wide->c_str(), DELETE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool removed = ::GetFileInformationByHandle(entry, &information) != 0 &&
                         ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                          IsReparsePoint(information.dwFileAttributes)) &&
                         ::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                                      sizeof disposition) != 0;
    ::CloseHandle(entry);
    return removed;
}

bool Folder::HoldFile(std::FILE* file, const std::string& name) const {
    return IsOneName(name) && platform::HoldFile(file, PathOf(name).c_str());
}

bool Folder::RemoveUnheldFile(const std::string& name) const {
    return IsOneName(name) && platform::RemoveUnheldFile(PathOf(name).c_str());
}

bool Folder::SetModifiedTime(std::int64_t nanoseconds) const {
    return SetModifiedTimeOf(FolderAccess::HandleOf(*this), nanoseconds);
}

bool SetModifiedTime(std::FILE* file, std::int64_t nanoseconds) {
    // Bytes still buffered would be written later and move the time again.
    return std::fflush(file) == 0 && SetModifiedTimeOf(HandleOf(file), nanoseconds);
}

// Windows keeps no executable bits.
bool AddExecutableBits(std::FILE* /*file*/, unsigned /*permissions*/) { return true; }
bool AddPermissionBits(std::FILE* /*file*/, unsigned /*permissions*/) { return true; }
unsigned FileCreationMask() { return 0; }
bool AddPermissionBits(std::FILE* /*file*/, unsigned /*permissions*/, unsigned /*createdWith*/,
                       unsigned /*mask*/) {
    return true;
}

std::optional<EntryStatus> StatusOf(std::FILE* file) {
    HANDLE handle = HandleOf(file);
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(handle, &information) == 0) {
        return std::nullopt;
    }
    EntryStatus status = StatusFrom(information.dwFileAttributes, information.nFileSizeHigh,
                                    information.nFileSizeLow, information.ftLastWriteTime);
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        status.kind = EntryKind::Other;
    }
    status.links = information.nNumberOfLinks;
    return status;
}

std::optional<EntryStatus> LookAtPath(const char* path) {
    const std::optional<std::wstring> wide = WideName(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!wide || ::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data) == 0) {
        return std::nullopt;
    }
    return StatusFrom(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                      data.ftLastWriteTime);
}

std::optional<std::vector<DirectoryEntry>> ListDirectory(const char* path) {
    const std::optional<std::wstring> wide = WideName(path);
    if (!wide) {
        return std::nullopt;
    }
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileW((*wide + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::vector<DirectoryEntry> listed;
    do {
        std::string name = Utf8(entry.cFileName);
        if (!name.empty() && name != "." && name != "..") {
            listed.push_back(
                {std::move(name), StatusFrom(entry.dwFileAttributes, entry.nFileSizeHigh,
                                             entry.nFileSizeLow, entry.ftLastWriteTime)});
        }
    } while (::FindNextFileW(search, &entry) != 0);
    // A listing cut short by an error is not passed off as the whole directory.
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        ::SetLastError(error);
        return std::nullopt;
    }
    return listed;
}

// A console's stop requests come on a thread of the system's own, whatever threads there are.
std::thread ThreadWithoutStopRequests(std::function<void()> body) {
    return std::thread(std::move(body));
}

void SetStopWords(std::string_view words) { stopWords.Set(words); }

void EndStopsWithStatus(int status) { stopStatus.store(status); }

void HandleStopRequests() { ::SetConsoleCtrlHandler(RemoveFileAndStop, TRUE); }

// Sockets take no stream of the C runtime's; each file held open does.
std::uint64_t RaiseOpenFileLimit() {
    for (const int most : {8192, 2048}) {
        if (::_setmaxstdio(most) == most) {
            return static_cast<std::uint64_t>(most);
        }
    }
    return static_cast<std::uint64_t>(::_getmaxstdio());
}

void ReserveStopRemovals(int count) {
    filesToRemoveWhenStopped.Reserve(static_cast<std::size_t>(count > 0 ? count : 0));
}

std::optional<StopRemoval> RemoveWhenStopped(const char* name) {
    // Converted here, where it may take memory, so that the handler has only to read the copy.
    // UTF-16 takes no more units than UTF-8 takes bytes, so the limit holds on both systems.
    if (std::strlen(name) > StopRemovalLongestName) {
        return std::nullopt;
    }
    const std::optional<std::wstring> wideName = WideName(name);
    if (!wideName) {
        return std::nullopt;
    }
    const std::optional<int> slot =
        filesToRemoveWhenStopped.Add(wideName->c_str(), wideName->size());
    return slot ? std::optional<StopRemoval>(StopRemoval{*slot}) : std::nullopt;
}

void ForgetWhenStopped(StopRemoval removal) {
    filesToRemoveWhenStopped.Forget(static_cast<int>(removal));
}

}  // namespace platform
