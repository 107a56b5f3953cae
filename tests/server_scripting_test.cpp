// What a script gets of a server: with --once it serves one client and exits with that client's
// outcome, and with --json its standard output is one JSON object a line for each file stored or
// refused, in place of the console lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rules/exit_status.h"
#include "rules/working_names.h"
#include "store/content_hash.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/tree.h"

namespace {

using namespace harness;
using namespace harness::lines;

constexpr std::int64_t Second = 1000000000;

// A fresh code, as `ferry --new-secret` prints it.
std::string NewCode() {
    Process made(ClientCommand({"--new-secret"}), {});
    EXPECT_EQ(made.WaitForExit(), 0) << made.Errors();
    return made.Output().substr(0, made.Output().find('\n'));
}

// The command run with the code in FERRY_SECRET, or as it is without one.
std::vector<std::string> WithCode(const std::vector<std::string>& command,
                                  const std::string& code) {
    if (code.empty()) {
        return command;
    }
    return WithOptions({"env", "FERRY_SECRET=" + code}, command);
}

// The content's hash as xxhsum prints it.
std::string HashOf(std::string_view content) {
    ContentHash hash;
    hash.Add(content);
    std::string text;
    for (const std::uint8_t byte : hash.Digest()) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// --once ------------------------------------------------------------------------------------------

struct OnceCase {
    const char* name;
    // Codes are "server" and "other", made once for the test.
    std::string serverCode;
    std::string clientCode;
    std::vector<std::string> clientOptions;
    std::vector<std::string> files;
    int serverExit;
    // None where the client's own status is not what the row is about.
    std::optional<int> clientExit;
    std::vector<std::string> stored;
};

// The server holds a directory named "taken", where no file of that name can be stored.
TEST(Once, ServesOneClientAndExitsWithItsOutcomeOnceTheClientHasEnded) {
    const std::string code = NewCode();
    const std::string other = NewCode();
    const OnceCase cases[] = {
        {"every file stored",
         "",
         "",
         {},
         {"a", "b"},
         ExitSuccess,
         ExitSuccess,
         {"a", "b", "taken"}},
        {"a file not stored",
         "",
         "",
         {},
         {"taken", "b"},
         ExitSomeNotStored,
         ExitSomeNotStored,
         {"b", "taken"}},
        {"lockstep, every file stored",
         "",
         "",
         {"--legacy"},
         {"a", "b"},
         ExitSuccess,
         ExitSuccess,
         {"a", "b", "taken"}},
        {"lockstep, a file not stored",
         "",
         "",
         {"--legacy"},
         {"a", "taken", "b"},
         ExitSomeNotStored,
         std::nullopt,
         {"a", "taken"}},
        {"with the code", code, code, {}, {"a"}, ExitSuccess, ExitSuccess, {"a", "taken"}},
        {"a wrong code", code, other, {}, {"a"}, ExitRefused, ExitRefused, {"taken"}},
        {"no code", code, "", {}, {"a"}, ExitRefused, ExitRefused, {"taken"}},
        // Refused in the lobby, before its turn, as a client of the basic protocol proves none.
        {"no code, in lockstep",
         code,
         "",
         {"--legacy"},
         {"a"},
         ExitRefused,
         std::nullopt,
         {"taken"}},
    };
    for (const OnceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sending;
        TempDir receiving;
        ASSERT_EQ(::mkdir((receiving / "taken").c_str(), 0755), 0);
        for (const std::string& file : c.files) {
            WriteFile(sending / file, "content of " + file);
        }
        std::unique_ptr<Process> server = StartServer(
            receiving.Path(), WithCode(WithOptions(FerryCommand(), {"--once"}), c.serverCode));
        ASSERT_TRUE(server);
        std::vector<std::string> arguments = c.clientOptions;
        arguments.emplace_back("127.0.0.1");
        arguments.insert(arguments.end(), c.files.begin(), c.files.end());
        auto client =
            StartClient(sending.Path(), arguments, WithCode(FerryCommand(), c.clientCode));
        const std::optional<int> clientExit = client->WaitForExit();
        if (c.clientExit) {
            EXPECT_EQ(clientExit, c.clientExit) << client->Output() << client->Errors();
        }
        EXPECT_EQ(server->WaitForExit(), c.serverExit) << server->Output() << server->Errors();
        EXPECT_EQ(ListDirectory(receiving.Path()), c.stored);
        for (const std::string& file : c.stored) {
            if (file != "taken") {
                EXPECT_EQ(ReadFile(receiving / file), "content of " + file);
            }
        }
    }
}

// The one client is the first whose turn comes: a connection that closes before its first command
// and one from outside the allowed networks do not count. A client that waits in line meanwhile is
// closed with the server, unserved.
TEST(Once, ServesOnlyTheFirstClientWhoseTurnComesAndClosesTheOneInLine) {
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "second", "never stored");
    std::unique_ptr<Process> server = StartServer(
        receiving.Path(), WithOptions(FerryCommand(), {"--once", "--allow=127.0.0.1/32"}));
    ASSERT_TRUE(server);
    {
        std::optional<Peer> silent = Peer::Connect();
        ASSERT_TRUE(silent);
        silent->Close();
        std::optional<Peer> outsider = Peer::ConnectFrom("127.0.0.2");
        ASSERT_TRUE(outsider);
        ASSERT_TRUE(outsider->Send("FileSend"));
        EXPECT_TRUE(outsider->ExpectClosed());
    }
    std::optional<Peer> first = Peer::Connect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(Converse(*first, FileMessages("first", "stored")));
    auto second = StartClient(sending.Path(), {"127.0.0.1", "second"});
    // Its hello is answered by the lobby, where it waits for its turn.
    ASSERT_TRUE(WaitUntil([] { return ServerHasReadAll(2); }));
    EXPECT_FALSE(server->WaitForEnd(Duration{0})) << "the server ended before its client";
    ASSERT_TRUE(first->Exchange("EndConnection"));
    EXPECT_EQ(server->WaitForExit(), ExitSuccess) << server->Output() << server->Errors();
    EXPECT_TRUE(second->WaitForEnd());
    EXPECT_NE(second->WaitForExit(), std::optional<int>(ExitSuccess)) << second->Output();
    EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{"first"});
    EXPECT_EQ(ReadFile(receiving / "first"), "stored");
}

// A client that breaks off in the middle of a file ends a --once server as a fault.
TEST(Once, AClientThatBreaksOffEndsTheServerAsAFault) {
    TempDir receiving;
    std::unique_ptr<Process> server =
        StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--once"}));
    ASSERT_TRUE(server);
    std::optional<Peer> client = Peer::Connect();
    ASSERT_TRUE(client);
    std::vector<std::string> messages = FileMessages("cut.bin", PatternBytes(20000));
    messages.resize(4);  // "FileSend", the name, the size and the first chunk
    ASSERT_TRUE(Converse(*client, messages));
    client->Reset();
    EXPECT_EQ(server->WaitForExit(), ExitFault) << server->Output() << server->Errors();
    EXPECT_TRUE(ListDirectory(receiving.Path()).empty());
}

// Stopped before its client comes, or in the middle of it, a server of one client is interrupted,
// and leaves no temporary file.
TEST(Once, AStoppedServerEndsAsInterrupted) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "a signal cannot stand for a Windows console's Ctrl-C";
    }
    for (const bool midFile : {false, true}) {
        SCOPED_TRACE(midFile ? "in the middle of a file" : "before its client");
        TempDir receiving;
        std::unique_ptr<Process> server =
            StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--once"}));
        ASSERT_TRUE(server);
        std::optional<Peer> client;
        if (midFile) {
            client = Peer::Connect();
            ASSERT_TRUE(client);
            std::vector<std::string> messages = FileMessages("cut.bin", PatternBytes(20000));
            messages.resize(4);  // "FileSend", the name, the size and the first chunk
            ASSERT_TRUE(Converse(*client, messages));
        }
        ASSERT_TRUE(server->Signal(SIGINT));
        EXPECT_EQ(server->WaitForExit(), ExitInterrupted) << server->Output() << server->Errors();
        EXPECT_TRUE(ListDirectory(receiving.Path()).empty());
    }
}

// --json ------------------------------------------------------------------------------------------

// One value of a flat JSON object: a string (unescaped), a number, true, false or null as written.
struct JsonValue {
    bool isString = false;
    std::string text;
    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

struct JsonObject {
    std::vector<std::string> keys;
    std::map<std::string, JsonValue> values;
};

// A flat object of the line, all of it; none when the line is anything else.
std::optional<JsonObject> ParseObject(std::string_view line) {
    std::size_t at = 0;
    const auto string = [&](std::string& into) {
        if (at >= line.size() || line[at] != '"') {
            return false;
        }
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] == '\\' && at + 1 < line.size()) {
                ++at;
                const char escaped = line[at];
                into += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
            } else if (static_cast<unsigned char>(line[at]) < 0x20) {
                return false;
            } else {
                into += line[at];
            }
        }
        return at++ < line.size();
    };
    JsonObject object;
    if (line.empty() || line[at++] != '{') {
        return std::nullopt;
    }
    while (at < line.size() && line[at] != '}') {
        if (!object.keys.empty() && line[at++] != ',') {
            return std::nullopt;
        }
        std::string key;
        if (!string(key) || at >= line.size() || line[at++] != ':' || object.values.count(key)) {
            return std::nullopt;
        }
        JsonValue value;
        if (at < line.size() && line[at] == '"') {
            value.isString = true;
            if (!string(value.text)) {
                return std::nullopt;
            }
        } else {
            const std::size_t end = line.find_first_of(",}", at);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            value.text = line.substr(at, end - at);
            static const std::regex literal(R"(true|false|null|-?\d+(\.\d+)?)");
            if (!std::regex_match(value.text, literal)) {
                return std::nullopt;
            }
            at = end;
        }
        object.keys.push_back(key);
        object.values[key] = value;
    }
    if (at + 1 != line.size()) {
        return std::nullopt;
    }
    return object;
}

// Every line of the output as an object; a line that is none fails the test.
std::vector<JsonObject> ObjectsOf(const std::string& output) {
    std::vector<JsonObject> objects;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output.substr(start, end - start);
        std::optional<JsonObject> object = ParseObject(line);
        EXPECT_TRUE(object) << "not a JSON object: " << line;
        if (object) {
            objects.push_back(std::move(*object));
        }
    }
    EXPECT_EQ(start, output.size()) << "a line without its end: " << output.substr(start);
    return objects;
}

JsonValue Text(const std::string& text) { return {true, text}; }
JsonValue Literal(const std::string& text) { return {false, text}; }

// In the order a reader finds them in.
const std::vector<std::string> ServerKeys = {"event",   "path",    "size", "client",
                                             "seconds", "resumed", "hash", "reason"};

// A server started with --json, once it listens: it writes no line that says so.
std::unique_ptr<Process> StartJsonServer(const std::string& directory) {
    SpawnOptions options;
    options.workingDirectory = directory;
    auto server = std::make_unique<Process>(WithOptions(FerryCommand(), {"--json"}), options);
    // A connection that asks for nothing, and says nothing on standard output either.
    if (std::optional<Peer> probe = Peer::Connect(); probe) {
        probe->Close();
    }
    return server;
}

// Each file stored or refused is one object on its own line, with what a script needs of it: the
// stored path, the size, the client, the time, whether it was resumed, its hash where the
// protocol checked one (ferry's own session, not lockstep), and why it was refused.
TEST(Json, EachFileStoredOrRefusedIsOneObjectOnItsOwnLineAndNothingElseIsOnStandardOutput) {
    TempDir sending;
    TempDir receiving;
    ASSERT_EQ(::mkdir((receiving / "taken").c_str(), 0755), 0);
    const std::string a = PatternBytes(5000, 1);
    const std::string resumed = PatternBytes(300000, 2);
    const std::int64_t modified = 1700000000 * Second;
    MakeTree(sending.Path(), {{EntryType::File, "a", a},
                              {EntryType::File, "taken", "x"},
                              {EntryType::File, "resumed.bin", resumed, modified},
                              {EntryType::File, "c", "in lockstep"}});
    // What an earlier transfer of resumed.bin that broke off left: its first 100000 bytes, under
    // the name that the server gives the file by its path, size and time.
    ContentHash identity;
    identity.Add("resumed.bin");
    identity.Add(std::string(1, '\0') + std::to_string(resumed.size()) + " " +
                 std::to_string(modified));
    WriteFile(receiving / PartialFileName(identity.Digest()), resumed.substr(0, 100000));

    std::unique_ptr<Process> server = StartJsonServer(receiving.Path());
    auto session = StartClient(sending.Path(), {"127.0.0.1", "a", "taken", "resumed.bin"});
    EXPECT_EQ(session->WaitForExit(), ExitSomeNotStored) << session->Output() << session->Errors();
    auto lockstep = StartClient(sending.Path(), {"--legacy", "127.0.0.1", "c"});
    EXPECT_EQ(lockstep->WaitForExit(), ExitSuccess) << lockstep->Output() << lockstep->Errors();
    ASSERT_TRUE(server->WaitForOutput(R"("path":"c")")) << server->Output();

    const std::vector<JsonObject> objects = ObjectsOf(server->Output());
    ASSERT_EQ(objects.size(), 4u) << server->Output();
    struct Expected {
        std::map<std::string, JsonValue> values;
    };
    const Expected expected[] = {
        {{{"event", Text("stored")},
          {"path", Text("a")},
          {"size", Literal("5000")},
          {"resumed", Literal("false")},
          {"hash", Text(HashOf(a))},
          {"reason", Literal("null")}}},
        {{{"event", Text("refused")},
          {"path", Text("taken")},
          {"size", Literal("1")},
          {"resumed", Literal("false")},
          {"hash", Literal("null")},
          {"reason", Text("unusable file name")}}},
        {{{"event", Text("stored")},
          {"path", Text("resumed.bin")},
          {"size", Literal("300000")},
          {"resumed", Literal("true")},
          {"hash", Text(HashOf(resumed))},
          {"reason", Literal("null")}}},
        {{{"event", Text("stored")},
          {"path", Text("c")},
          {"size", Literal("11")},
          {"resumed", Literal("false")},
          {"hash", Literal("null")},
          {"reason", Literal("null")}}},
    };
    static const std::regex client(R"(127\.0\.0\.1:\d+)");
    static const std::regex seconds(R"(\d+\.\d{3})");
    for (std::size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        const JsonObject& object = objects[i];
        ASSERT_EQ(object.keys, ServerKeys);
        for (const auto& [key, value] : expected[i].values) {
            EXPECT_EQ(object.values.at(key), value) << key;
        }
        EXPECT_TRUE(object.values.at("client").isString);
        EXPECT_TRUE(std::regex_match(object.values.at("client").text, client))
            << object.values.at("client").text;
        EXPECT_TRUE(std::regex_match(object.values.at("seconds").text, seconds))
            << object.values.at("seconds").text;
    }
    EXPECT_EQ(ReadFile(receiving / "resumed.bin"), resumed);
    // Standard error stays what it was: nothing, off a terminal and without --verbose.
    EXPECT_EQ(server->Errors(), "");
}

// A server that cannot listen says so on standard error alone, where a script that reads standard
// output for JSON finds nothing else.
TEST(Json, AServerThatCannotListenLeavesStandardOutputEmpty) {
    TempDir receiving;
    Listener taken;
    ASSERT_TRUE(taken.IsListening());
    SpawnOptions options;
    options.workingDirectory = receiving.Path();
    Process server(WithOptions(FerryCommand(), {"--json"}), options);
    EXPECT_EQ(server.WaitForExit(), ExitCannotConnect);
    EXPECT_EQ(server.Output(), "");
    EXPECT_TRUE(Contains(server.Errors(), "ferry: cannot bind port 27015")) << server.Errors();
}

// Lines of clients served at the same time never run into each other.
TEST(Json, LinesOfClientsServedAtOnceStayWhole) {
    constexpr int Clients = 4;
    constexpr int FilesEach = 25;
    TempDir receiving;
    std::vector<std::unique_ptr<TempDir>> sending;
    std::vector<std::unique_ptr<Process>> clients;
    std::unique_ptr<Process> server = StartJsonServer(receiving.Path());
    std::set<std::string> names;
    for (int c = 0; c < Clients; ++c) {
        sending.push_back(std::make_unique<TempDir>());
        std::vector<std::string> arguments{"127.0.0.1"};
        for (int f = 0; f < FilesEach; ++f) {
            // Long names, so that a line written in pieces would show.
            const std::string name = "client-" + std::to_string(c) + "-file-" + std::to_string(f) +
                                     std::string(150, static_cast<char>('a' + c));
            WriteFile(*sending.back() / name, PatternBytes(2000, c * FilesEach + f));
            arguments.push_back(name);
            names.insert(name);
        }
        clients.push_back(StartClient(sending.back()->Path(), arguments));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->WaitForExit(), ExitSuccess) << client->Output() << client->Errors();
    }
    ASSERT_TRUE(WaitUntil([&] {
        return Occurrences(server->Output(), "\n") >= static_cast<std::size_t>(Clients * FilesEach);
    })) << server->Output();
    std::set<std::string> stored;
    for (const JsonObject& object : ObjectsOf(server->Output())) {
        EXPECT_EQ(object.values.at("event"), Text("stored"));
        stored.insert(object.values.at("path").text);
    }
    EXPECT_EQ(stored, names);
}

}  // namespace
