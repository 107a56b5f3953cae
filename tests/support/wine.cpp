#include "tests/support/wine.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace harness {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Duration PollInterval{10};
// The first Windows program in a new prefix waits for Wine to start its services.
constexpr Duration FirstProgramPatience{60000};
// The flag that /proc/net/unix shows for a listening socket.
constexpr unsigned long ListeningFlag = 0x10000;

// The per-prefix state of Wine: what a test process copies from the prepared prefix. The large
// part, drive_c with Wine's own DLLs, is only read and so is shared.
constexpr const char* PrefixFiles[] = {"system.reg", "user.reg", "userdef.reg",
                                       ".update-timestamp"};

// Whether a wineserver listens in this process's network: it binds its socket by the relative
// name "socket", inside its server directory.
bool ServerListening() {
    std::istringstream table(ReadProcFile("/proc/net/unix").value_or(""));
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
        if ((path == "socket" || path.ends_with("/socket")) &&
            (std::strtoul(flags.c_str(), nullptr, 16) & ListeningFlag) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

WineSession::WineSession() = default;

WineSession::~WineSession() { Stop(); }

std::string WineSession::Start() {
    if (!IsWindowsProgram(FerryCommand())) {
        return {};
    }
    const char* prepared = std::getenv("FERRY_WINE_TEMPLATE");
    if (prepared == nullptr || *prepared == '\0') {
        return "a Windows ferry is under test, but FERRY_WINE_TEMPLATE names no Wine prefix "
               "(make one with wineboot --init)";
    }
    const fs::path preparedPrefix = fs::absolute(prepared);
    home = std::make_unique<TempDir>();
    const fs::path own = fs::path(home->Path()) / "prefix";
    const fs::path scratch = fs::path(home->Path()) / "tmp";
    std::error_code error;
    if (!fs::create_directory(own, error) || !fs::create_directory(scratch, error) ||
        !fs::create_directory(own / "dosdevices", error)) {
        return "cannot make the Wine prefix: " + error.message();
    }
    for (const char* file : PrefixFiles) {
        if (!fs::copy_file(preparedPrefix / file, own / file, error)) {
            return (preparedPrefix / file).string() + ": " + error.message();
        }
    }
    // Drive C: is the prepared prefix's own; Z: is the root, where the tests' files are.
    fs::create_symlink(preparedPrefix / "drive_c", own / "dosdevices" / "c:", error);
    if (!error) {
        fs::create_symlink("/", own / "dosdevices" / "z:", error);
    }
    if (error) {
        return "cannot lay out the Wine prefix: " + error.message();
    }

    ::setenv("WINEPREFIX", own.c_str(), 1);
    // Debian's Wine keeps its server's socket in a directory under TMPDIR; this one goes with the
    // session.
    ::setenv("TMPDIR", scratch.c_str(), 1);
    // Wine reads the Unix command line and file names in the locale's character set, which keeps
    // every name only when it is UTF-8; this locale also fixes Wine's ANSI code page at 1252.
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("WINEDEBUG", "-all", 0);
    // Keeps Wine from writing desktop menu entries into the home directory.
    ::setenv("WINEDLLOVERRIDES", "winemenubuilder.exe=d", 0);

    SpawnOptions quiet;
    quiet.discardOutput = true;
    server = std::make_unique<Process>(
        std::vector<std::string>{"wineserver", "--foreground", "--persistent"}, quiet);
    // A Windows program that found no server listening would start one of its own.
    for (auto deadline = Clock::now() + Patience; !ServerListening();) {
        if (server->WaitForExit(Duration{0}) || Clock::now() >= deadline) {
            return "the wineserver did not start listening";
        }
        std::this_thread::sleep_for(PollInterval);
    }

    // The first Windows program starts Wine's services, which keep the standard streams they
    // inherit: they get this program's, which lead nowhere, rather than a test's.
    std::unique_ptr<Process> usage =
        StartClient(home->Path(), {"127.0.0.1"}, FerryCommand(), quiet);
    if (!usage->WaitForExit(FirstProgramPatience)) {
        return "Wine did not run ferry within a minute";
    }
    return {};
}

std::string WineSession::Stop() {
    if (!server) {
        return {};
    }
    // On SIGINT the wineserver ends every process it serves, then exits.
    ::kill(server->Id(), SIGINT);
    std::string problem = server->WaitForEnd() ? "" : "the wineserver did not end on SIGINT";
    server.reset();
    return problem;
}

}  // namespace harness
