// The command line as the parser reads it, without running anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "transfer/command_line.h"

namespace {

using Action = CommandLine::Action;

// The settings in one line, so that a failing case shows every field side by side.
std::string Described(const Settings& settings) {
    std::ostringstream text;
    text << "port " << settings.port << ", idle limit " << settings.idleLimitSeconds
         << ", directory '" << settings.directory << "', large files " << settings.largeFiles
         << ", address '" << settings.address << "', files [";
    for (const std::string& file : settings.files) {
        text << " '" << file << "'";
    }
    text << " ]";
    return text.str();
}

Settings Server(int port = 27015, std::string directory = "", int idleLimit = 60) {
    Settings settings;
    settings.port = port;
    settings.directory = std::move(directory);
    settings.idleLimitSeconds = idleLimit;
    return settings;
}

Settings Client(std::string address, std::vector<std::string> files, int port = 27015,
                int idleLimit = 60, bool largeFiles = false) {
    Settings settings;
    settings.address = std::move(address);
    settings.files = std::move(files);
    settings.port = port;
    settings.idleLimitSeconds = idleLimit;
    settings.largeFiles = largeFiles;
    return settings;
}

CommandLine Parse(const std::vector<std::string>& arguments) {
    std::vector<std::string> withProgram{"ferry"};
    withProgram.insert(withProgram.end(), arguments.begin(), arguments.end());
    return ParseCommandLine(withProgram);
}

std::string Joined(const std::vector<std::string>& arguments) {
    std::string text = "ferry";
    for (const std::string& argument : arguments) {
        text += " [" + argument + "]";
    }
    return text;
}

struct AcceptedCase {
    std::vector<std::string> arguments;
    Action action;
    Settings settings;
};

TEST(ParseCommandLine, ReadsTheServerAndClientFormsWithTheirOptions) {
    const AcceptedCase cases[] = {
        {{}, Action::Serve, Server()},
        {{"--"}, Action::Serve, Server()},
        {{"-p", "2000"}, Action::Serve, Server(2000)},
        {{"-p2000"}, Action::Serve, Server(2000)},
        {{"--port=1"}, Action::Serve, Server(1)},
        {{"--port", "65535"}, Action::Serve, Server(65535)},
        {{"-d", "in"}, Action::Serve, Server(27015, "in")},
        {{"--directory=/srv/drop box"}, Action::Serve, Server(27015, "/srv/drop box")},
        {{"--idle-limit=1"}, Action::Serve, Server(27015, "", 1)},
        {{"--idle-limit", "86400", "-d", "in", "-p", "9"}, Action::Serve, Server(9, "in", 86400)},
        {{"127.0.0.1", "f"}, Action::Send, Client("127.0.0.1", {"f"})},
        {{"files.example", "a", "dir/b", "c"},
         Action::Send,
         Client("files.example", {"a", "dir/b", "c"})},
        {{"-p", "2000", "--idle-limit=9", "--large-files", "192.0.2.10", "f"},
         Action::Send,
         Client("192.0.2.10", {"f"}, 2000, 9, true)},
        // GNU style: options may follow the operands.
        {{"192.0.2.10", "f", "-p", "2000", "g"},
         Action::Send,
         Client("192.0.2.10", {"f", "g"}, 2000)},
        {{"192.0.2.10", "f", "--large-files"},
         Action::Send,
         Client("192.0.2.10", {"f"}, 27015, 60, true)},
        // After "--" a file may start with a dash.
        {{"192.0.2.10", "--", "-f", "--port=1"},
         Action::Send,
         Client("192.0.2.10", {"-f", "--port=1"})},
        {{"-h"}, Action::ShowHelp, Server()},
        {{"--help"}, Action::ShowHelp, Server()},
        {{"192.0.2.10", "f", "--help"}, Action::ShowHelp, Server()},
        {{"-V"}, Action::ShowVersion, Server()},
        {{"--version"}, Action::ShowVersion, Server()},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(Joined(c.arguments));
        const CommandLine line = Parse(c.arguments);
        EXPECT_EQ(line.action, c.action) << line.problem;
        if (c.action == Action::Send || c.action == Action::Serve) {
            EXPECT_EQ(Described(line.settings), Described(c.settings));
        }
        EXPECT_EQ(line.problem, "");
    }
}

struct RefusedCase {
    std::vector<std::string> arguments;
    std::string reasonPart;  // what the one-line reason must name
};

TEST(ParseCommandLine, RefusesAWrongOptionOrValueWithAOneLineReason) {
    const RefusedCase cases[] = {
        {{"-p", "0"}, "port"},
        {{"-p", "65536"}, "port"},
        {{"--port=99999999999"}, "port"},
        {{"-p", "-1"}, "port"},
        {{"-p", "+80"}, "port"},
        {{"-p", "80x"}, "port"},
        {{"-p", " 80"}, "port"},
        {{"-p", ""}, "port"},
        {{"--port=http"}, "port"},
        {{"127.0.0.1", "f", "-p", "0"}, "port"},
        {{"-p"}, "-p/--port"},
        {{"--port"}, "-p/--port"},
        {{"--idle-limit=0"}, "idle limit"},
        {{"--idle-limit=86401"}, "idle limit"},
        {{"--idle-limit=1.5"}, "idle limit"},
        {{"--idle-limit"}, "--idle-limit"},
        {{"-d"}, "-d/--directory"},
        {{"-d", ""}, "directory"},
        {{"-d", "in", "127.0.0.1", "f"}, "-d/--directory"},
        {{"127.0.0.1", "f", "--directory=in"}, "-d/--directory"},
        {{"--large-files"}, "--large-files"},
        {{"--large-files=yes", "127.0.0.1", "f"}, "--large-files"},
        {{"--help=me"}, "--help"},
        {{"-x"}, "-x"},
        {{"--bogus"}, "--bogus"},
        {{"127.0.0.1", "f", "--bogus"}, "--bogus"},
        {{"127.0.0.1"}, "FILE"},
        {{"files.example"}, "FILE"},
        {{"127.1", "f"}, "'127.1'"},
        {{"127.0.0.1 ", "f"}, "'127.0.0.1 '"},
        {{"", "f"}, "''"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(Joined(c.arguments));
        const CommandLine line = Parse(c.arguments);
        EXPECT_EQ(line.action, Action::Refuse);
        EXPECT_NE(line.problem.find(c.reasonPart), std::string::npos) << line.problem;
        EXPECT_TRUE(std::all_of(line.problem.begin(), line.problem.end(),
                                [](char ch) { return ch >= ' ' && ch <= '~'; }))
            << "not one line of plain text: " << line.problem;
    }
}

TEST(ParseCommandLine, ReadsEachCommandLineAfresh) {
    // getopt keeps its place between calls; a refused line must not colour the next one.
    EXPECT_EQ(Parse({"-x", "-p", "0"}).action, Action::Refuse);
    EXPECT_EQ(Described(Parse({"127.0.0.1", "f", "-p", "7"}).settings),
              Described(Client("127.0.0.1", {"f"}, 7)));
    EXPECT_EQ(Described(Parse({}).settings), Described(Server()));
}

}  // namespace
