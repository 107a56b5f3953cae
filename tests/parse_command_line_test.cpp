// The command line as the parser reads it, without running anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

using Action = CommandLine::Action;

// The settings in one line, so that a failing case shows every field side by side.
std::string Described(const Settings& settings) {
    std::ostringstream text;
    text << "port " << settings.port << ", idle limit " << settings.idleLimitSeconds
         << ", max clients " << settings.maxClients << ", directory '" << settings.directory
         << "', large files " << settings.largeFiles << ", verbose " << settings.verbose
         << ", quiet " << settings.quiet << ", json " << settings.json << ", once " << settings.once
         << ", dry run " << settings.dryRun << ", into '" << settings.into << "', address '"
         << settings.address << "', files [";
    for (const std::string& file : settings.files) {
        text << " '" << file << "'";
    }
    text << " ]";
    return text.str();
}

// The defaults repeat what the parser must yield when no option is given: port 27015, no
// directory, 60 seconds. A changed default has to change here and in Client, or the rows that
// leave it out fail.
Settings Server(int port = 27015, std::string directory = "", int idleLimit = 60) {
    Settings settings;
    settings.port = port;
    settings.directory = std::move(directory);
    settings.idleLimitSeconds = idleLimit;
    return settings;
}

Settings ServingAtOnce(int clients) {
    Settings settings = Server();
    settings.maxClients = clients;
    return settings;
}

// What a sending command line needs comes first; the options follow with their defaults, so a row
// about large files alone still spells out 27015 and 60. The directory stays as Settings sets it.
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

// The settings with one more thing chosen.
template <typename Field>
Settings With(Settings settings, Field Settings::*field, Field value) {
    settings.*field = std::move(value);
    return settings;
}

// The parser takes the program name as the first argument, as in argv, so ferry goes in front and
// the rows list just what follows it.
CommandLine Parse(const std::vector<std::string>& arguments) {
    std::vector<std::string> withProgram{"ferry"};
    withProgram.insert(withProgram.end(), arguments.begin(), arguments.end());
    return ParseCommandLine(withProgram);
}

// Brackets mark where an argument starts and ends: -p followed by " 80" reads ferry [-p] [ 80],
// and an empty argument shows as [].
std::string Joined(const std::vector<std::string>& arguments) {
    std::string text = "ferry";
    for (const std::string& argument : arguments) {
        text += " [" + argument + "]";
    }
    return text;
}

// A row for a line the parser must take. Its settings count for Serve and Send alone; the help and
// version rows carry a plain Server() to fill the field.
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
        {{"--max-clients=1"}, Action::Serve, ServingAtOnce(1)},
        {{"--max-clients", "1024"}, Action::Serve, ServingAtOnce(1024)},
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
        // What a script or a person asks to hear.
        {{"-v"}, Action::Serve, With(Server(), &Settings::verbose, true)},
        {{"--json", "--once"},
         Action::Serve,
         With(With(Server(), &Settings::json, true), &Settings::once, true)},
        {{"-q", "h", "f"}, Action::Send, With(Client("h", {"f"}), &Settings::quiet, true)},
        {{"--verbose", "h", "f"}, Action::Send, With(Client("h", {"f"}), &Settings::verbose, true)},
        {{"-n", "--json", "h", "f"},
         Action::Send,
         With(With(Client("h", {"f"}), &Settings::dryRun, true), &Settings::json, true)},
        {{"--dry-run", "h", "f"}, Action::Send, With(Client("h", {"f"}), &Settings::dryRun, true)},
        {{"--into=photos/2026", "h", "f"},
         Action::Send,
         With(Client("h", {"f"}), &Settings::into, std::string("photos/2026"))},
        {{"--into", "photos/", "h", "f"},
         Action::Send,
         With(Client("h", {"f"}), &Settings::into, std::string("photos"))},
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

// A row for a line the parser must refuse. The part is looked for inside the reason, so the
// wording around it can change. It must not be empty, since an empty part is found in any text.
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
        {{"--max-clients=0"}, "--max-clients takes a number of clients from 1 to 1024"},
        {{"--max-clients=1025"}, "not '1025'"},
        {{"--max-clients=many"}, "--max-clients"},
        {{"--max-clients=2", "127.0.0.1", "f"}, "--max-clients"},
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
        {{"-q"}, "-q/--quiet is for sending"},
        {{"-n"}, "-n/--dry-run is for sending"},
        {{"--into=x"}, "--into is for sending"},
        {{"--once", "h", "f"}, "--once is for the server"},
        {{"-q", "-v", "h", "f"}, "-q/--quiet asks for errors alone, and -v/--verbose"},
        {{"-q", "--json", "h", "f"}, "and --json for more"},
        {{"--into=/abs", "h", "f"}, "not '/abs'"},
        {{"--into=../up", "h", "f"}, "not '../up'"},
        {{"--into=a//b", "h", "f"}, "not 'a//b'"},
        {{"--into=", "h", "f"}, "not ''"},
        {{"--into=a", "--legacy", "h", "f"}, "--into needs ferry's own session"},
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

// Where the code comes from is all the parser settles; the code itself is read later.
TEST(ParseCommandLine, TakesTheSecretCodeOneWayAndNeverWithLegacy) {
    using From = Settings::SecretFrom;
    // The row type has no name, which is why the loop takes its rows as const auto&. Bare --secret
    // and --secret=ABCD-EFGH are different sources: Made with no text, CommandLine with the text
    // after the equals sign.
    const struct {
        std::vector<std::string> arguments;
        Action action;
        From from;
        std::string given;
    } accepted[] = {
        {{"--secret"}, Action::Serve, From::Made, ""},
        {{"--secret-file=/etc/ferry/secret"}, Action::Serve, From::File, "/etc/ferry/secret"},
        {{"--secret-file", "code"}, Action::Serve, From::File, "code"},
        {{"--secret=ABCD-EFGH"}, Action::Serve, From::CommandLine, "ABCD-EFGH"},
        {{"192.0.2.10", "f", "--secret"}, Action::Send, From::Made, ""},
        {{"--secret=X", "192.0.2.10", "f"}, Action::Send, From::CommandLine, "X"},
        {{"192.0.2.10", "f"}, Action::Send, From::None, ""},
        {{"--new-secret"}, Action::MakeSecret, From::None, ""},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(Joined(c.arguments));
        const CommandLine line = Parse(c.arguments);
        EXPECT_EQ(line.action, c.action) << line.problem;
        EXPECT_EQ(line.settings.secretFrom, c.from);
        EXPECT_EQ(line.settings.secretGiven, c.given);
        // Even --secret=ABCD-EFGH has just its text kept: parsing must leave the key itself unset.
        EXPECT_FALSE(line.settings.sharedKey);
    }
    // An empty value is refused and not read as a missing one, so --secret= differs from --secret.
    // Making a new secret is a job of its own, which neither another secret option nor operands
    // may join.
    const RefusedCase refused[] = {
        {{"--secret", "--secret-file=f"}, "one way"},
        {{"--secret-file=f", "--secret=X"}, "one way"},
        {{"--secret="}, "--secret="},
        {{"--secret-file="}, "--secret-file"},
        {{"--secret", "--legacy"}, "--legacy"},
        {{"192.0.2.10", "f", "--legacy", "--secret-file=f"}, "--legacy"},
        {{"--new-secret", "--secret"}, "--new-secret"},
        {{"--new-secret", "192.0.2.10", "f"}, "--new-secret"},
    };
    for (const RefusedCase& c : refused) {
        SCOPED_TRACE(Joined(c.arguments));
        const CommandLine line = Parse(c.arguments);
        EXPECT_EQ(line.action, Action::Refuse);
        EXPECT_NE(line.problem.find(c.reasonPart), std::string::npos) << line.problem;
    }
}

TEST(ParseCommandLine, HintsThatFoldersNeedNoOptionOfTheirOwn) {
    const std::string folders =
        "folders need no option: ferry ADDRESS FOLDER sends the folder with all it holds";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-r", "h", "photos"}, folders},
        {{"-a", "h", "photos"}, folders},
        {{"h", "photos", "--recursive"}, folders},
        {{"--archive", "h", "photos"}, folders},
        {{"-x", "h", "photos"}, ""},
        {{"--recursive=yes", "h", "photos"}, folders},
    };
    for (const auto& [arguments, hint] : cases) {
        SCOPED_TRACE(Joined(arguments));
        const CommandLine line = Parse(arguments);
        EXPECT_EQ(line.action, Action::Refuse);
        EXPECT_TRUE(line.problem.starts_with("unknown option -")) << line.problem;
        EXPECT_EQ(line.hint, hint);
    }
}

// The two flags give the disk's answer for the first and the last operand, so hints can be tested
// without making files. Operands in between are not passed at all.
struct HintCase {
    std::string address;
    std::string last;
    bool addressIsFile;
    bool lastIsFile;
    std::string hint;  // the whole hint; empty for none
};

TEST(OperandHint, NamesWhatToWriteForOtherToolsFormsAndSwappedOperands) {
    const std::string swapped =
        "did you swap ADDRESS and FILE? The ADDRESS comes first: ferry ADDRESS FILE...";
    // This text and the next stop just before the host, so that a row adds the host it expects, or
    // HOST where there is none to repeat, as for alice@.
    const std::string noUsers = "a ferry server has no users: give just the host, as in ferry ";
    const std::string noPath =
        "a ferry server stores each file in its own directory under the file's name: give just "
        "the host, as in ferry ";
    const HintCase cases[] = {
        // Usable addresses, with files after them, need no hint.
        {"192.0.2.10", "f", false, true, ""},
        {"2001:db8::1", "f", false, true, ""},
        {"fe80::1%eth0", "f", false, true, ""},
        {"[::1]", "f", false, true, ""},
        {"files.example", "f", false, false, ""},
        // nc's and URLs' HOST:PORT.
        {"192.0.2.10:5000", "f", false, true,
         "give the port with -p, as in ferry -p 5000 192.0.2.10 FILE..."},
        {"files.example:80", "f", false, true,
         "give the port with -p, as in ferry -p 80 files.example FILE..."},
        {"[2001:db8::1]:5000", "f", false, true,
         "give the port with -p, as in ferry -p 5000 [2001:db8::1] FILE..."},
        // scp's user@HOST and HOST:/path.
        {"alice@files.example", "f", false, true, noUsers + "files.example FILE..."},
        {"alice@files.example:/srv/in", "f", false, true, noUsers + "files.example FILE..."},
        {"alice@", "f", false, true, noUsers + "HOST FILE..."},
        {"files.example:/srv/in", "f", false, true, noPath + "files.example FILE..."},
        {"files.example:", "f", false, true, noPath + "files.example FILE..."},
        {"192.0.2.10:in/", "f", false, true, noPath + "192.0.2.10 FILE..."},
        {"[::1]:/srv", "f", false, true, noPath + "[::1] FILE..."},
        // Nothing before the colon that could be a host: no guess.
        {":5000", "f", false, true, ""},
        {"a b:/x", "f", false, true, ""},
        // Swapped: a file first, an address last that is no file.
        {"a.txt", "192.0.2.10", true, false, swapped},
        {"a.txt", "files.example", true, false, swapped},
        {"a.txt", "files.example:/srv", true, false, swapped},
        {"my file.txt", "2001:db8::1", false, false, swapped},
        {"./a.txt", "alice@files.example", false, false, swapped},
        // A name last that is a file, or a host name after something that is no file: not swapped.
        {"a.txt", "192.0.2.10", true, true, ""},
        {"my file.txt", "files.example", false, false, ""},
        {"files.example", "notes.txt", false, false, ""},
        {"a.txt", "", true, false, ""},
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.address + " ... " + c.last);
        EXPECT_EQ(OperandHint(c.address, c.last, c.addressIsFile, c.lastIsFile), c.hint);
    }
}

TEST(ParseCommandLine, RefusesAFileInTheAddressPlaceOnlyWhenNothingLastCanBeSent) {
    // This answers in place of the disk: a.txt and b.txt exist and nothing else does.
    const auto here = [](const std::string& name) { return name == "a.txt" || name == "b.txt"; };
    const auto parse = [&here](const std::vector<std::string>& operands) {
        std::vector<std::string> arguments{"ferry"};
        arguments.insert(arguments.end(), operands.begin(), operands.end());
        return ParseCommandLine(arguments, here);
    };
    const CommandLine swapped = parse({"a.txt", "b.txt", "192.0.2.10"});
    EXPECT_EQ(swapped.action, Action::Refuse);
    EXPECT_NE(swapped.problem.find("'a.txt' is a file here"), std::string::npos) << swapped.problem;
    EXPECT_NE(swapped.hint.find("did you swap"), std::string::npos) << swapped.hint;
    // A host named as a file here still gets the files when they are here too.
    EXPECT_EQ(parse({"a.txt", "b.txt"}).action, Action::Send);
    // Neither operand is a file here, yet the line is accepted: a missing file is no reason for
    // the parser to refuse.
    EXPECT_EQ(parse({"files.example", "192.0.2.10"}).action, Action::Send);
    // The other forms keep their reason and add the hint.
    const CommandLine port = parse({"192.0.2.10:5000", "a.txt"});
    EXPECT_EQ(port.action, Action::Refuse);
    EXPECT_NE(port.problem.find("'192.0.2.10:5000'"), std::string::npos) << port.problem;
    EXPECT_NE(port.hint.find("-p 5000"), std::string::npos) << port.hint;
    // This line lacks a FILE as well, but the hint about the user must still appear.
    EXPECT_NE(parse({"alice@files.example"}).hint.find("no users"), std::string::npos);
}

TEST(ParseCommandLine, ReadsEachCommandLineAfresh) {
    // getopt keeps its place between calls; a refused line must not colour the next one.
    EXPECT_EQ(Parse({"-x", "-p", "0"}).action, Action::Refuse);
    EXPECT_EQ(Described(Parse({"127.0.0.1", "f", "-p", "7"}).settings),
              Described(Client("127.0.0.1", {"f"}, 7)));
    // The empty line follows one that set a port, an address and a file, so a value carried over
    // would show: the port must be 27015 again, not 7.
    EXPECT_EQ(Described(Parse({}).settings), Described(Server()));
}

}  // namespace
