// The command line of the built program: help and version, wrong options and addresses, the port,
// the receive directory and host names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

// The ferry under test with these arguments.
std::vector<std::string> Ferry(const std::vector<std::string>& arguments) {
    return ClientCommand(arguments);
}

// Runs ferry to its end in the directory.
std::unique_ptr<Process> RunToEnd(const std::vector<std::string>& arguments,
                                  const std::string& directory, SpawnOptions options = {}) {
    options.workingDirectory = directory;
    auto process = std::make_unique<Process>(Ferry(arguments), options);
    EXPECT_TRUE(process->WaitForEnd()) << "ferry did not end";
    return process;
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputAndSucceed) {
    TempDir dir;
    for (const std::string option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        auto help = RunToEnd({option}, dir.Path());
        EXPECT_EQ(help->WaitForExit(), 0);
        EXPECT_EQ(help->Output().rfind("usage: ferry ", 0), 0u) << help->Output();
        for (const char* named : {"--port=PORT", "--directory=DIR", "--idle-limit=SECONDS",
                                  "--large-files", "--help", "--version", "ADDRESS FILE..."}) {
            EXPECT_TRUE(Contains(help->Output(), named)) << named;
        }
        EXPECT_EQ(help->Errors(), "");
        // Wider than a terminal's default 80 columns, every line would wrap.
        std::size_t start = 0;
        for (std::size_t end; (end = help->Output().find('\n', start)) != std::string::npos;
             start = end + 1) {
            EXPECT_LE(end - start, 80u) << help->Output().substr(start, end - start);
        }
    }
    for (const std::string option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        auto version = RunToEnd({option}, dir.Path());
        EXPECT_EQ(version->WaitForExit(), 0);
        EXPECT_EQ(version->Output(), "ferry " FERRY_VERSION "\n");
        EXPECT_EQ(version->Errors(), "");
    }
    EXPECT_TRUE(ListDirectory(dir.Path()).empty());
}

struct WrongCase {
    std::vector<std::string> arguments;
    std::string reasonPart;
    // A part of the hint line between the reason and the pointer to --help; none when empty.
    std::string hintPart = {};
};

// Exit 2 with one line of reason, a hint where one fits and a pointer to --help on standard error,
// nothing on standard output, and neither a server nor a connection.
void ExpectRefusedCommandLine(const WrongCase& c, Listener& listener, const TempDir& dir) {
    auto ferry = RunToEnd(c.arguments, dir.Path());
    EXPECT_EQ(ferry->WaitForExit(), 2);
    EXPECT_EQ(ferry->Output(), "");
    const std::string& errors = ferry->Errors();
    const std::size_t lineEnd = errors.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << errors;
    const std::string reason = errors.substr(0, lineEnd);
    EXPECT_EQ(reason.rfind("ferry: ", 0), 0u) << reason;
    EXPECT_TRUE(Contains(reason, c.reasonPart)) << reason;
    const std::string rest = errors.substr(lineEnd + 1);
    const std::string tryHelp = "Try 'ferry --help'.\n";
    if (c.hintPart.empty()) {
        EXPECT_EQ(rest, tryHelp);
    } else {
        EXPECT_EQ(Occurrences(rest, "\n"), 2u) << rest;
        EXPECT_EQ(rest.rfind("ferry: ", 0), 0u) << rest;
        EXPECT_TRUE(Contains(rest.substr(0, rest.find('\n')), c.hintPart)) << rest;
        EXPECT_TRUE(rest.ends_with("\n" + tryHelp)) << rest;
    }
    EXPECT_FALSE(listener.HasPendingConnection());
}

TEST(CommandLine, AWrongOptionOrValueGivesAReasonAndTheUsageAndExits2) {
    TempDir dir;
    WriteFile(dir / "f", "data");
    // Holds the port: a server that started anyway would fail to listen and exit 1, not 2.
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    const WrongCase cases[] = {
        {{"-x"}, "unknown option -x"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"127.0.0.1", "f", "--bogus=1"}, "unknown option --bogus"},
        {{"--help=me"}, "--help takes no value"},
        {{"--large-files=yes", "127.0.0.1", "f"}, "--large-files takes no value"},
        {{"-p"}, "-p/--port needs a value"},
        {{"127.0.0.1", "f", "--port"}, "-p/--port needs a value"},
        {{"--idle-limit"}, "--idle-limit needs a value"},
        {{"-p", "0"}, "port"},
        {{"--port=65536", "127.0.0.1", "f"}, "port"},
        {{"-p", "http"}, "port"},
        {{"--idle-limit=0"}, "idle limit"},
        {{"--idle-limit=86401", "127.0.0.1", "f"}, "idle limit"},
        {{"-d", "", "127.0.0.1", "f"}, "directory"},
        {{"-d", ".", "127.0.0.1", "f"}, "-d/--directory"},
        {{"--large-files"}, "--large-files"},
        {{"127.0.0.1"}, "FILE"},
    };
    for (const WrongCase& c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " ..." : ""));
        ExpectRefusedCommandLine(c, listener, dir);
    }
}

// inet_addr reads most of these as some host, mostly this one (127.0.0.1); none may be reached.
TEST(CommandLine, RefusesNumericAddressesThatAreNotDottedDecimalWithoutConnecting) {
    TempDir dir;
    WriteFile(dir / "f", "data");
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    for (const std::string address :
         {"127.1", "127.0.1", "0177.0.0.1", "0x7f.0.0.1", "0x7f000001", "2130706433", "010.0.0.1",
          "127.0.0.01", "127.0.0.1 ", " 127.0.0.1", "256.0.0.1", ""}) {
        SCOPED_TRACE("address: \"" + address + "\"");
        ExpectRefusedCommandLine({{address, "f"}, "'" + address + "'", ""}, listener, dir);
    }
}

// Operands written as for scp or nc, or in the wrong order, get a line that says what to write.
TEST(CommandLine, AddressesWrittenAsForOtherToolsAndSwappedOperandsGetAHint) {
    TempDir dir;
    WriteFile(dir / "a.txt", "data");
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    const WrongCase cases[] = {
        {{"127.0.0.1:27015", "a.txt"}, "'127.0.0.1:27015'", "ferry -p 27015 127.0.0.1 FILE"},
        {{"alice@127.0.0.1", "a.txt"}, "'alice@127.0.0.1'", "no users"},
        {{"127.0.0.1:/srv/in", "a.txt"}, "'127.0.0.1:/srv/in'", "ferry 127.0.0.1 FILE"},
        // a.txt could be a host name; only the file here and the address last tell it apart.
        {{"a.txt", "127.0.0.1"}, "'a.txt' is a file here", "did you swap ADDRESS and FILE?"},
        {{"a.txt", "localhost"}, "no file 'localhost'", "did you swap ADDRESS and FILE?"},
        {{"./a.txt", "127.0.0.1"}, "'./a.txt'", "did you swap ADDRESS and FILE?"},
    };
    for (const WrongCase& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        ExpectRefusedCommandLine(c, listener, dir);
    }
}

TEST(CommandLine, ServerAndClientUseTheGivenPort) {
    TempDir receiving;
    TempDir sending;
    WriteFile(sending / "a", "first");
    WriteFile(sending / "b", "second");
    std::unique_ptr<Process> server = StartServer(receiving.Path(), Ferry({"-p", "28001"}));
    ASSERT_TRUE(server);
    EXPECT_FALSE(Peer::Connect(Duration{0})) << "the server listens on the default port too";

    auto missed = StartClient(sending.Path(), {"127.0.0.1", "a"});
    EXPECT_EQ(missed->WaitForExit(), ExitCannotConnect);
    EXPECT_EQ(missed->Output(), FailedToConnect);
    EXPECT_TRUE(Contains(missed->Errors(), "port 27015")) << missed->Errors();

    // The option before the operands, and after them.
    auto before = StartClient(sending.Path(), {"--port=28001", "127.0.0.1", "a"});
    EXPECT_EQ(before->WaitForExit(), 0) << before->Errors();
    EXPECT_EQ(before->Output(), OneFileSent);
    auto after = StartClient(sending.Path(), {"127.0.0.1", "b", "-p", "28001"});
    EXPECT_EQ(after->WaitForExit(), 0) << after->Errors();
    EXPECT_EQ(after->Output(), OneFileSent);

    EXPECT_EQ(ReadFile(receiving / "a"), "first");
    EXPECT_EQ(ReadFile(receiving / "b"), "second");
    ASSERT_TRUE(server->WaitForOutput(ServerStarted + OneFileReceived + OneFileReceived));
}

TEST(ServerDirectory, StoresFilesThereAndNothingInTheWorkingDirectory) {
    TempDir sending;
    WriteFile(sending / "f", "stored elsewhere");
    TempDir elsewhere;
    for (bool relative : {true, false}) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        TempDir working;
        std::string target = elsewhere.Path();
        std::vector<std::string> option{"--directory=" + target};
        if (relative) {
            ASSERT_EQ(::mkdir((working / "in").c_str(), 0755), 0);
            target = working / "in";
            option = {"-d", "in"};
        }
        std::unique_ptr<Process> server = StartServer(working.Path(), Ferry(option));
        ASSERT_TRUE(server);
        auto client = StartClient(sending.Path(), {"127.0.0.1", "f"});
        EXPECT_EQ(client->WaitForExit(), 0);
        ASSERT_TRUE(server->WaitForOutput(ServerStarted + OneFileReceived)) << server->Output();
        EXPECT_EQ(ReadFile(target + "/f"), "stored elsewhere");
        EXPECT_EQ(ListDirectory(target), std::vector<std::string>{"f"});
        EXPECT_EQ(ListDirectory(working.Path()),
                  relative ? std::vector<std::string>{"in"} : std::vector<std::string>{});
        std::remove((target + "/f").c_str());
    }
}

struct UnwritableCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string shown;  // how the line names the place
    std::string workingDirectory;
    // Under Wine the wineserver creates the files, with the test's privileges, so a directory's
    // permissions hold only for a POSIX ferry.
    bool byPermissions = false;
};

// A server that could store nothing must not say "Server Started" and then fail every file.
TEST(ServerDirectory, ADirectoryThatCannotBeWrittenIsReportedAtStartAndNothingListens) {
    TempDir working;
    ASSERT_EQ(::mkdir((working / "locked").c_str(), 0555), 0);
    WriteFile(working / "plain.txt", "a file, not a directory");
    const std::string lockedWorking = working / "locked";
    const UnwritableCase cases[] = {
        {"missing", {"-d", "missing"}, "missing", working.Path()},
        {"missing, absolute",
         {"--directory=" + (working / "no/such")},
         working / "no/such",
         working.Path()},
        {"a file", {"-d", "plain.txt"}, "plain.txt", working.Path()},
        {"not writable", {"-d", "locked"}, "locked", working.Path(), true},
        {"the working directory, not writable", {}, "the working directory", lockedWorking, true},
    };
    SpawnOptions options;
    options.withoutCapabilities = true;
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.byPermissions && IsWindowsProgram(FerryCommand())) {
            continue;
        }
        auto server = RunToEnd(c.arguments, c.workingDirectory, options);
        EXPECT_EQ(server->WaitForExit(), ExitUsage);
        const std::string& output = server->Output();
        EXPECT_EQ(output.rfind("Cannot write to " + c.shown + ": ", 0), 0u) << output;
        EXPECT_EQ(Occurrences(output, "\n"), 1u) << output;
        EXPECT_TRUE(output.ends_with(".\n")) << output;
        EXPECT_TRUE(Contains(server->Errors(), "cannot write to " + c.shown)) << server->Errors();
        EXPECT_FALSE(Peer::Connect(Duration{0})) << "the server listens";
    }
    EXPECT_EQ(ListDirectory(working.Path()), (std::vector<std::string>{"locked", "plain.txt"}));
    EXPECT_TRUE(ListDirectory(lockedWorking).empty());
}

// A client whose /etc/hosts is this one, in a mount namespace of its own.
SpawnOptions WithHostsFile(const TempDir& dir, const std::string& content) {
    WriteFile(dir / "hosts", content);
    SpawnOptions options;
    options.filesInPlace.emplace_back(dir / "hosts", "/etc/hosts");
    return options;
}

constexpr const char* TestHosts =
    "127.0.0.1 localhost\n"
    "127.0.0.1 ferry-peer.test\n";

TEST(HostNames, LocalhostAndANameFromTheHostsFileReachTheServer) {
    TempDir hosts;
    TempDir receiving;
    TempDir sending;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    for (const std::string name : {"localhost", "ferry-peer.test"}) {
        SCOPED_TRACE(name);
        WriteFile(sending / name, "sent to " + name);
        auto client = StartClient(sending.Path(), {name, name}, FerryCommand(),
                                  WithHostsFile(hosts, TestHosts));
        EXPECT_EQ(client->WaitForExit(), 0) << client->Errors();
        EXPECT_EQ(client->Output(), OneFileSent);
        EXPECT_EQ(ReadFile(receiving / name), "sent to " + name);
    }
}

TEST(HostNames, ANameThatCannotBeFoundIsReportedWithoutConnecting) {
    TempDir hosts;
    TempDir dir;
    WriteFile(dir / "f", "data");
    Listener listener;
    ASSERT_TRUE(listener.IsListening());
    // .invalid is never a host; nor, in this test's network, is any name server reachable.
    const std::string name = "no-such-host.invalid";
    auto client =
        StartClient(dir.Path(), {name, "f"}, FerryCommand(), WithHostsFile(hosts, TestHosts));
    EXPECT_EQ(client->WaitForExit(), ExitCannotConnect);
    EXPECT_EQ(client->Output(), "Cannot find host " + name + ".\n");
    EXPECT_TRUE(Contains(client->Errors(), "cannot find host " + name)) << client->Errors();
    EXPECT_FALSE(listener.HasPendingConnection());
}

}  // namespace
