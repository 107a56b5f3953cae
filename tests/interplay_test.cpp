// Every pairing of ends that ferry meets: its own client and server, each as it is and with
// --legacy, and scripted ends that follow the lockstep protocol to the letter. Each pairing carries
// the same two files on one connection. Where a scripted end sees the bytes, they are the
// lockstep's exactly, with only the hello before them; two ferry ends speak their own session, and
// every other pairing falls back to the lockstep; no console line on either end differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

enum class ClientEnd {
    Ferry,
    FerryLegacy,
    // Sends the lockstep's messages and waits for each answer.
    Scripted,
    // The same, with the hello first, as a ferry client does.
    ScriptedWithHello,
};

enum class ServerEnd {
    Ferry,
    FerryLegacy,
    // Answers each message "OK" once it has come whole, as the lockstep protocol reads.
    Scripted,
};

struct Cell {
    std::string name;
    ClientEnd client;
    ServerEnd server;
    // Which build plays each ferry end: the one built for this machine, or the one under test.
    bool nativeClient = false;
    bool nativeServer = false;
};

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

std::vector<Cell> Cells() {
    const std::pair<std::string, ClientEnd> clients[] = {{"Ferry", ClientEnd::Ferry},
                                                         {"LegacyFerry", ClientEnd::FerryLegacy}};
    const std::pair<std::string, ServerEnd> servers[] = {{"Ferry", ServerEnd::Ferry},
                                                         {"LegacyFerry", ServerEnd::FerryLegacy}};
    struct Builds {
        std::string name;
        bool nativeClient;
        bool nativeServer;
    };
    // With a Windows ferry under test: Windows to Linux, Linux to Windows, Windows to Windows.
    const Builds pairings[] = {{"TestedToNative", false, true},
                               {"NativeToTested", true, false},
                               {"TestedToTested", false, false}};
    std::vector<Cell> cells;
    for (const auto& [clientName, client] : clients) {
        for (const auto& [serverName, server] : servers) {
            for (const Builds& builds : pairings) {
                std::string name = clientName + "To";
                name += serverName + "_";
                name += builds.name;
                cells.push_back({name, client, server, builds.nativeClient, builds.nativeServer});
            }
        }
        cells.push_back({clientName + "ToScripted", client, ServerEnd::Scripted});
    }
    for (const auto& [serverName, server] : servers) {
        cells.push_back({"ScriptedTo" + serverName, ClientEnd::Scripted, server});
    }
    cells.push_back(
        {"ScriptedWithHelloToLegacyFerry", ClientEnd::ScriptedWithHello, ServerEnd::FerryLegacy});
    // Left out: a scripted client with a scripted server tests only the scripts; and a scripted
    // client's hello to a ferry server opens ferry's own session, which no lockstep client speaks.
    return cells;
}

// Long enough to see a message that a client sends before its answer: it would follow at once.
constexpr Duration Quiet{50};

// Plays a server that follows the lockstep protocol to the letter, for one connection: a command,
// a name or a size is what one receive gives, a chunk is the next min(rest, 1024) bytes, any
// command but "FileSend" and "EndConnection" is answered and ignored, and each message is answered
// "OK" once nothing more has come after it; it closes after answering "EndConnection". Returns the
// messages as they came; faults tells each one whose answer the client did not wait for.
std::vector<std::string> PlayLockstepServer(Listener& listener, std::vector<std::string>& faults) {
    std::vector<std::string> messages;
    std::optional<Peer> connection = listener.Accept();
    if (!connection) {
        faults.emplace_back("no client connected");
        return messages;
    }
    auto answer = [&](std::string message) {
        if (!connection->ExpectSilence(Quiet)) {
            faults.push_back("more came before the answer to message " +
                             std::to_string(messages.size() + 1));
        }
        messages.push_back(std::move(message));
        return connection->Send("OK");
    };
    auto text = [&]() -> std::optional<std::string> {
        std::string received = connection->ReceiveSome();
        if (received.empty() || !answer(received)) {
            return std::nullopt;
        }
        return messages.back();
    };
    for (std::optional<std::string> command = text(); command && *command != "EndConnection";
         command = text()) {
        if (*command != "FileSend") {
            continue;
        }
        const std::optional<std::string> name = text();
        const std::optional<std::string> sizeText = name ? text() : std::nullopt;
        std::size_t rest = 0;
        if (!sizeText ||
            std::from_chars(sizeText->data(), sizeText->data() + sizeText->size(), rest).ec !=
                std::errc()) {
            faults.emplace_back("the file's name or size did not come");
            return messages;
        }
        while (rest > 0) {
            const std::size_t length = std::min<std::size_t>(rest, 1024);
            std::string chunk = connection->ReceiveExactly(length);
            const bool whole = chunk.size() == length;
            if (!answer(std::move(chunk)) || !whole) {
                return messages;
            }
            rest -= length;
        }
    }
    return messages;
}

// What comes until the peer closes the connection; none when it does not close in time.
std::optional<std::string> RestUntilClosed(Peer& peer) {
    std::string rest;
    for (std::string more = peer.ReceiveSome(); !more.empty(); more = peer.ReceiveSome()) {
        rest += more;
    }
    // Nothing came: the connection has ended, or patience ran out.
    if (!peer.ExpectClosed(Duration{0})) {
        return std::nullopt;
    }
    return rest;
}

// The server's --verbose lines without their time and client, and a stored file's line without
// the seconds it took.
std::vector<std::string> Events(const std::string& log) {
    std::vector<std::string> events;
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = log.substr(start, end - start);
        const std::size_t afterClient = line.find(' ', line.find(' ') + 1);
        line.erase(0, afterClient == std::string::npos ? line.size() : afterClient + 1);
        if (const std::size_t took = line.find(" bytes in "); took != std::string::npos) {
            line.erase(took + 6);
        }
        events.push_back(line);
    }
    return events;
}

class Interplay : public ::testing::TestWithParam<Cell> {};

TEST_P(Interplay, CarriesTwoFilesAndEachEndSeesAndSaysExactlyWhatItShould) {
    const Cell& cell = GetParam();
    const bool scriptedClient =
        cell.client == ClientEnd::Scripted || cell.client == ClientEnd::ScriptedWithHello;
    // A few chunks and a part of one, then nothing at all.
    const std::pair<std::string, std::string> files[] = {
        {"chunks.bin", PatternBytes(3 * 1024 + 300)},
        {"empty", ""},
    };
    TempDir sending;
    TempDir receiving;
    std::vector<std::string> arguments{"127.0.0.1"};
    // The lockstep's messages, as a lockstep peer sees them: the hello is one more command.
    std::vector<std::string> lockstep;
    if (cell.client == ClientEnd::Ferry || cell.client == ClientEnd::ScriptedWithHello) {
        lockstep.emplace_back("FerryHello/1");
    }
    for (const auto& [name, content] : files) {
        WriteFile(sending / name, content);
        arguments.push_back(name);
        const std::vector<std::string> messages = FileMessages(name, content);
        lockstep.insert(lockstep.end(), messages.begin(), messages.end());
    }
    lockstep.emplace_back("EndConnection");

    std::optional<Listener> listener;
    std::unique_ptr<Process> server;
    std::vector<std::string> serverCommand =
        cell.nativeServer ? NativeFerryCommand() : FerryCommand();
    serverCommand.emplace_back("--verbose");
    if (cell.server == ServerEnd::Scripted) {
        listener.emplace();
        ASSERT_TRUE(listener->IsListening());
    } else {
        if (cell.server == ServerEnd::FerryLegacy) {
            serverCommand.emplace_back("--legacy");
        }
        server = StartServer(receiving.Path(), serverCommand);
        ASSERT_TRUE(server);
    }

    std::unique_ptr<Process> client;
    const std::vector<std::string> clientCommand =
        cell.nativeClient ? NativeFerryCommand() : FerryCommand();
    if (scriptedClient) {
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        std::string answers;
        for (const std::string& message : lockstep) {
            ASSERT_TRUE(peer->Send(message));
            answers += peer->ReceiveExactly(2);
        }
        // Nothing follows the last answer but the close.
        const std::optional<std::string> rest = RestUntilClosed(*peer);
        ASSERT_TRUE(rest) << "the server did not close after the end";
        answers += *rest;
        std::string expected;
        for (std::size_t i = 0; i < lockstep.size(); ++i) {
            expected += "OK";
        }
        EXPECT_EQ(answers, expected);
    } else {
        if (cell.client == ClientEnd::FerryLegacy) {
            arguments.insert(arguments.begin(), "--legacy");
        }
        client = StartClient(sending.Path(), arguments, clientCommand);
    }

    if (listener) {
        std::vector<std::string> faults;
        const std::vector<std::string> messages = PlayLockstepServer(*listener, faults);
        EXPECT_TRUE(messages == lockstep)
            << messages.size() << " messages, not " << lockstep.size()
            << (messages.empty() ? "" : "; the first: " + messages.front().substr(0, 32));
        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_FALSE(listener->HasPendingConnection()) << "a second connection was made";
    }
    if (client) {
        EXPECT_EQ(client->WaitForExit(), 0) << client->Errors();
        EXPECT_EQ(client->RawOutput(),
                  AsWrittenBy(clientCommand,
                              ConnectedToServer + FileSent + FileSent + ClientConnectionEnded));
        EXPECT_EQ(client->Errors(), "");
    }
    if (server) {
        const std::string lines =
            ServerStarted + ClientConnected + FileReceived + FileReceived + ServerConnectionEnded;
        ASSERT_TRUE(server->WaitForOutput(lines)) << server->Output();
        EXPECT_EQ(server->RawOutput(), AsWrittenBy(serverCommand, lines));
        // Two ferry ends, and only they, find each other.
        std::vector<std::string> events{"connected"};
        if (cell.client == ClientEnd::Ferry && cell.server == ServerEnd::Ferry) {
            events.emplace_back("speaks ferry's own session, version 1");
        }
        events.insert(events.end(),
                      {"stored \"chunks.bin\" 3372 bytes", "stored \"empty\" 0 bytes", "ended"});
        EXPECT_TRUE(WaitUntil([&] { return server->Errors().ends_with(" ended\n"); }))
            << server->Errors();
        EXPECT_EQ(Events(server->Errors()), events);
        EXPECT_EQ(ListDirectory(receiving.Path()),
                  (std::vector<std::string>{"chunks.bin", "empty"}))
            << "a file is missing, or a temporary file was left";
        for (const auto& [name, content] : files) {
            EXPECT_TRUE(ReadFile(receiving / name) == content) << name << " differs";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Interplay, Interplay, ::testing::ValuesIn(Cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return info.param.name;
                         });

}  // namespace
