// A server with a secret code serves only clients that prove they hold it, and everything after
// the handshake travels sealed: what a wrong or missing code is told, how wrong codes slow an
// address, where a code may be kept, that no code is ever shown, and what a relay between the ends
// sees and may change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "rules/exit_status.h"
#include "session/frames.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"
#include "tests/support/relay.h"
#include "tests/support/tree.h"

namespace {

using namespace harness;
using namespace harness::lines;

// The console lines of the secret code: the server's first, then the client's.
const std::string ClientHoldsNoCode = "Client holds no secret code.\n";
const std::string ClientPaused = "Client paused after wrong codes.\n";
const std::string ServerNeedsACode = "Server needs a secret code.\n";
const std::string ServerTakesNoCode = "Server takes no secret code.\n";
// Either's.
const std::string WrongCode = "Wrong secret code.\n";
const std::string SealedFrameDidNotOpen = "Sealed frame did not open.\n";

constexpr std::size_t MiB = 1024 * 1024;
// Long enough for a few MiB through the relay on a loaded machine, under Wine.
constexpr Duration RelayPatience{90000};

std::string Repeated(const std::string& text, std::size_t times) {
    std::string repeated;
    for (std::size_t i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

// A fresh code, as `ferry --new-secret` prints it.
std::string NewCode(const std::vector<std::string>& ferry = FerryCommand()) {
    Process made(ClientCommand({"--new-secret"}, ferry), {});
    EXPECT_EQ(made.WaitForExit(), 0) << made.Errors();
    std::string code = made.Output();
    while (!code.empty() && code.back() == '\n') {
        code.pop_back();
    }
    return code;
}

// A file that only its owner may read, holding the code on a line of its own.
std::string CodeFile(const TempDir& keys, const std::string& code) {
    static int made = 0;
    const std::string path = keys / ("code-" + std::to_string(++made));
    WriteFile(path, code + "\n");
    ::chmod(path.c_str(), 0600);
    return path;
}

// The ferry command with the code in FERRY_SECRET.
std::vector<std::string> WithCodeInEnvironment(const std::vector<std::string>& ferry,
                                               const std::string& code) {
    std::vector<std::string> command{"env", "FERRY_SECRET=" + code};
    command.insert(command.end(), ferry.begin(), ferry.end());
    return command;
}

std::string Story(Process& client, Process& server) {
    return "client:\n" + client.Output() + client.Errors() + "server:\n" + server.Output() +
           server.Errors();
}

// The frames of a stream from the offset on, by their types' names, a run of Sealed frames as
// one word with its count; "(cut)" ends a stream that stops inside a frame.
std::string FrameLayout(std::string_view stream, std::size_t at) {
    const auto name = [](std::uint8_t type) -> std::string {
        switch (static_cast<FrameType>(type)) {
        case FrameType::Hello:
            return "Hello";
        case FrameType::Welcome:
            return "Welcome";
        case FrameType::Place:
            return "Place";
        case FrameType::Refusal:
            return "Refusal";
        case FrameType::Handshake:
            return "Handshake";
        case FrameType::Sealed:
            return "Sealed";
        default:
            return std::to_string(type);
        }
    };
    std::string layout;
    std::size_t sealed = 0;
    const auto endRun = [&] {
        if (sealed > 0) {
            layout += (layout.empty() ? "" : " ") + std::string("Sealed*") + std::to_string(sealed);
            sealed = 0;
        }
    };
    while (at < stream.size()) {
        if (at + FrameHeaderSize > stream.size()) {
            endRun();
            return layout + " (cut)";
        }
        const auto type = static_cast<std::uint8_t>(stream[at]);
        std::size_t length = 0;
        for (std::size_t i = 1; i < FrameHeaderSize; ++i) {
            length = length << 8U | static_cast<std::uint8_t>(stream[at + i]);
        }
        at += FrameHeaderSize + length;
        if (at > stream.size()) {
            endRun();
            return layout + " (cut)";
        }
        if (static_cast<FrameType>(type) == FrameType::Sealed) {
            ++sealed;
            continue;
        }
        endRun();
        layout += (layout.empty() ? "" : " ") + name(type);
    }
    endRun();
    return layout;
}

// Where the first Sealed frame of each way begins: after the hello, Hello and the handshake's
// first message toward the server; after "XS", Welcome and its second message toward the client.
std::size_t FrameBytes(const Frame& frame) {
    std::string bytes;
    EXPECT_TRUE(AppendFrame(bytes, frame));
    return bytes.size();
}
const std::size_t HandshakeFrame = FrameHeaderSize + HandshakeLeast;
const std::size_t FramesToServer = HelloText(SessionVersion).size();
const std::size_t FirstSealedToServer =
    FramesToServer +
    FrameBytes(Hello{SessionVersion, Feature::Folders | Feature::Resume | Feature::SharedSecret}) +
    HandshakeFrame;
const std::size_t FirstSealedToClient =
    ExtendedAnswer.size() +
    FrameBytes(
        Welcome{SessionVersion, Feature::Folders | Feature::Resume | Feature::SharedSecret}) +
    HandshakeFrame;

// Right codes -----------------------------------------------------------------------------------

// Which build plays each end, and which end reads its code from a file (the other from
// FERRY_SECRET). With a Windows ferry under test: Windows to Windows, and Windows to this machine's
// ferry both ways, so that what one build seals the other opens.
struct Pairing {
    std::string name;
    bool nativeClient;
    bool nativeServer;
    bool serverReadsFile;

    std::vector<std::string> Client() const {
        return nativeClient ? NativeFerryCommand() : FerryCommand();
    }
    std::vector<std::string> Server() const {
        return nativeServer ? NativeFerryCommand() : FerryCommand();
    }
};

void PrintTo(const Pairing& pairing, std::ostream* out) { *out << pairing.name; }

const Pairing Pairings[] = {{"TestedToTested", false, false, true},
                            {"TestedToNative", false, true, false},
                            {"NativeToTested", true, false, true}};

class RightCode : public ::testing::TestWithParam<Pairing> {};

TEST_P(RightCode, FilesAndAFolderAreStoredByteForByte) {
    const Pairing& ends = GetParam();
    TempDir keys;
    TempDir sending;
    TempDir receiving;
    const std::string code = NewCode();
    const std::string file = CodeFile(keys, code);
    MakeTree(sending.Path(), {{EntryType::File, "album/cover.jpg", PatternBytes(3 * MiB + 17, 5)},
                              {EntryType::File, "album/notes/empty.txt", ""},
                              {EntryType::Directory, "album/nothing yet"},
                              {EntryType::File, "readme.txt", "plain words"}});
    const std::vector<std::string> server =
        ends.serverReadsFile ? WithOptions(ends.Server(), {"--secret-file=" + file})
                             : WithCodeInEnvironment(ends.Server(), code);
    const std::vector<std::string> client =
        ends.serverReadsFile ? WithCodeInEnvironment(ends.Client(), code)
                             : WithOptions(ends.Client(), {"--secret-file=" + file});
    SpawnOptions options;
    options.umask = 022;
    std::unique_ptr<Process> served = StartServer(receiving.Path(), server, options);
    ASSERT_TRUE(served);
    auto sent = StartClient(sending.Path(), {"127.0.0.1", "album", "readme.txt"}, client);

    TreeReading how;
    if (IsWindowsProgram(client) || IsWindowsProgram(server)) {
        how.timeStep = 100;
        how.executableBits = false;
    }
    EXPECT_EQ(sent->WaitForExit(), 0) << Story(*sent, *served);
    EXPECT_EQ(sent->Output(), ConnectedToServer + Repeated(FileSent, 3) + ClientConnectionEnded);
    EXPECT_EQ(sent->Errors(), "");
    const std::string lines =
        ServerStarted + ClientConnected + Repeated(FileReceived, 3) + ServerConnectionEnded;
    EXPECT_TRUE(served->WaitForOutput(lines)) << Story(*sent, *served);
    EXPECT_EQ(served->Output(), lines);
    EXPECT_EQ(ReadTree(receiving.Path(), how), ReadTree(sending.Path(), how));
}

INSTANTIATE_TEST_SUITE_P(Pairings, RightCode, ::testing::ValuesIn(Pairings),
                         [](const ::testing::TestParamInfo<Pairing>& info) {
                             return info.param.name;
                         });

// Refusals --------------------------------------------------------------------------------------

enum class ServerKind { WithCode, WithoutCode, Legacy };
enum class ClientKind { WithoutCode, WrongCode, Legacy, ScriptedLockstep, WithCode };

struct RefusalRow {
    std::string name;
    ServerKind server;
    ClientKind client;
    // The client's console lines after "Connected to server", and a part of its standard error.
    std::string clientSays;
    std::string clientReason;
    // The server's lines after "Client Connected".
    std::string serverSays;
    int clientExit = ExitRefused;
};

const RefusalRow RefusalRows[] = {
    {"ClientWithoutACode", ServerKind::WithCode, ClientKind::WithoutCode, ServerNeedsACode,
     "serves only clients that hold its secret code", ClientHoldsNoCode},
    {"ClientWithAWrongCode", ServerKind::WithCode, ClientKind::WrongCode, WrongCode,
     "refuses the code: wrong secret code", WrongCode},
    // Lockstep proves no code, so it is not answered at all.
    {"LockstepClient", ServerKind::WithCode, ClientKind::Legacy, ServerClosedTheConnection, "",
     ClientHoldsNoCode, ExitFault},
    {"ScriptedLockstepPeer", ServerKind::WithCode, ClientKind::ScriptedLockstep, "", "",
     ClientHoldsNoCode},
    // A client with a code sends nothing where nothing would be sealed.
    {"CodeToAServerWithout", ServerKind::WithoutCode, ClientKind::WithCode, ServerTakesNoCode,
     "has no secret code", ServerConnectionEnded},
    {"CodeToALegacyServer", ServerKind::Legacy, ClientKind::WithCode, ServerTakesNoCode,
     "speaks only the basic protocol", ServerConnectionEnded},
};

void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

class Refused : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(Refused, BothEndsSaySoNothingIsStoredAndTheNextClientIsServedAtOnce) {
    const RefusalRow& row = GetParam();
    TempDir keys;
    TempDir sending;
    TempDir receiving;
    const std::string code = NewCode();
    WriteFile(sending / "refused.txt", "not to be stored");
    WriteFile(sending / "next.txt", "the next client's");
    std::vector<std::string> server = FerryCommand();
    if (row.server == ServerKind::WithCode) {
        server.push_back("--secret-file=" + CodeFile(keys, code));
    } else if (row.server == ServerKind::Legacy) {
        server.push_back("--legacy");
    }
    std::unique_ptr<Process> served = StartServer(receiving.Path(), server);
    ASSERT_TRUE(served);

    if (row.client == ClientKind::ScriptedLockstep) {
        std::optional<Peer> peer = Peer::Connect();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->Send(FileMessages("refused.txt", "x").front()));
        EXPECT_EQ(peer->ReceiveSome(), "");
        EXPECT_TRUE(peer->ExpectClosed());
    } else {
        std::vector<std::string> client = FerryCommand();
        if (row.client == ClientKind::Legacy) {
            client.push_back("--legacy");
        } else if (row.client == ClientKind::WrongCode) {
            client = WithCodeInEnvironment(client, NewCode());
        } else if (row.client == ClientKind::WithCode) {
            client = WithCodeInEnvironment(client, code);
        }
        auto refused = StartClient(sending.Path(), {"127.0.0.1", "refused.txt"}, client);
        EXPECT_EQ(refused->WaitForExit(), row.clientExit) << Story(*refused, *served);
        EXPECT_EQ(refused->Output(), ConnectedToServer + row.clientSays);
        EXPECT_TRUE(Contains(refused->Errors(), row.clientReason)) << refused->Errors();
    }
    std::string lines = ServerStarted + ClientConnected + row.serverSays;
    EXPECT_TRUE(served->WaitForOutput(lines)) << served->Output() << served->Errors();
    EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{});

    const std::vector<std::string> right = row.server == ServerKind::WithCode
                                               ? WithCodeInEnvironment(FerryCommand(), code)
                                               : FerryCommand();
    auto next = StartClient(sending.Path(), {"127.0.0.1", "next.txt"}, right);
    EXPECT_EQ(next->WaitForExit(), 0) << Story(*next, *served);
    EXPECT_EQ(next->Output(), OneFileSent);
    lines += OneFileReceived;
    EXPECT_TRUE(served->WaitForOutput(lines)) << Story(*next, *served);
    EXPECT_EQ(served->Output(), lines);
    EXPECT_EQ(ListDirectory(receiving.Path()), std::vector<std::string>{"next.txt"});
}

INSTANTIATE_TEST_SUITE_P(Rows, Refused, ::testing::ValuesIn(RefusalRows),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) {
                             return info.param.name;
                         });

// Wrong codes slow their address -----------------------------------------------------------------

// The seconds that a refusal for wrong codes asks to wait; none without one.
std::optional<int> PauseAskedIn(const std::string& errors) {
    static const std::regex asked(
        "too many wrong secret codes (from this address|lately): try again in ([0-9]+) s");
    std::smatch match;
    if (!std::regex_search(errors, match, asked)) {
        return std::nullopt;
    }
    return std::stoi(match[2]);
}

TEST(WrongCodes, PauseTheirAddressForLongerEachTimeAndARightCodeClearsThem) {
    TempDir keys;
    TempDir sending;
    TempDir receiving;
    const std::string code = NewCode();
    const std::string wrong = NewCode();
    WriteFile(sending / "f.txt", "sent once the pause is over");
    std::unique_ptr<Process> server = StartServer(
        receiving.Path(), WithOptions(FerryCommand(), {"--secret-file=" + CodeFile(keys, code)}));
    ASSERT_TRUE(server);
    // The clients that must come within a pause are this machine's, which start at once.
    std::string lines = ServerStarted;
    struct Sent {
        int exit;
        std::string output;
        std::optional<int> pause;
    };
    const auto send = [&](const std::string& given, const std::string& address = "127.0.0.1") {
        auto client = StartClient(sending.Path(), {address, "f.txt"},
                                  WithCodeInEnvironment(NativeFerryCommand(), given));
        const std::optional<int> exit = client->WaitForExit();
        return Sent{exit.value_or(-1), client->Output(), PauseAskedIn(client->Errors())};
    };
    const auto expectServerSaid = [&](const std::string& more) {
        lines += ClientConnected + more;
        EXPECT_TRUE(server->WaitForOutput(lines)) << server->Output();
    };
    const Sent tried = {ExitRefused, ConnectedToServer + WrongCode, std::nullopt};
    const auto expect = [](const Sent& got, const Sent& expected) {
        EXPECT_EQ(got.exit, expected.exit);
        EXPECT_EQ(got.output, expected.output);
        EXPECT_EQ(got.pause, expected.pause);
    };
    const Sent stored = {0, OneFileSent, std::nullopt};
    const Sent paused1 = {ExitRefused, ConnectedToServer + ServerClosedTheConnection, 1};
    const Sent paused2 = {ExitRefused, ConnectedToServer + ServerClosedTheConnection, 2};

    // The first wrong code costs nothing; the second earns a pause, in which even the right code
    // is refused untried, from that address alone.
    expect(send(wrong), tried);
    expectServerSaid(WrongCode);
    expect(send(wrong), tried);
    expectServerSaid(WrongCode);
    expect(send(code), paused1);
    expectServerSaid(ClientPaused);
    expect(send(code, "::1"), stored);
    expectServerSaid(FileReceived + ServerConnectionEnded);
    EXPECT_EQ(ListStored(receiving.Path()), std::vector<std::string>{"f.txt"});
    ASSERT_TRUE(std::filesystem::remove(receiving / "f.txt"));

    // After it a code is tried again; a third wrong one earns twice the pause.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    expect(send(wrong), tried);
    expectServerSaid(WrongCode);
    expect(send(code), paused2);
    expectServerSaid(ClientPaused);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    expect(send(code), stored);
    expectServerSaid(FileReceived + ServerConnectionEnded);

    // The right code cleared the address: a wrong code is its first again.
    ASSERT_TRUE(std::filesystem::remove(receiving / "f.txt"));
    expect(send(wrong), tried);
    expectServerSaid(WrongCode);
    expect(send(code), stored);
    expectServerSaid(FileReceived + ServerConnectionEnded);
    EXPECT_EQ(server->Output(), lines);
}

// A server with a code, and a long idle limit that no test here waits out; one client at a time
// unless told otherwise.
std::unique_ptr<Process> StartPatientServer(const TempDir& receiving, const TempDir& keys,
                                            const std::string& code,
                                            const std::string& clients = "--max-clients=1") {
    return StartServer(receiving.Path(),
                       WithOptions(FerryCommand(), {"--idle-limit=60", clients,
                                                    "--secret-file=" + CodeFile(keys, code)}));
}

// A connection that sent the hello and was answered "XS": it waits in line.
std::optional<Peer> InLine(const std::string& source) {
    std::optional<Peer> peer = Peer::ConnectFrom(source);
    if (!peer || !peer->Send(HelloText(SessionVersion)) || !peer->Expect(ExtendedAnswer)) {
        return std::nullopt;
    }
    return peer;
}

// A connection that goes silent after the hello holds the server no longer than a silent first
// command, and counts as a wrong code for its address.
TEST(WrongCodes, ASilentConnectionAfterTheHelloIsDroppedSoonAndCountsAsOne) {
    TempDir keys;
    TempDir sending;
    TempDir receiving;
    const std::string code = NewCode();
    WriteFile(sending / "f.txt", "sent from another address");
    std::unique_ptr<Process> server = StartPatientServer(receiving, keys, code);
    ASSERT_TRUE(server);
    std::optional<Peer> silent = InLine("127.0.0.1");
    ASSERT_TRUE(silent);
    const auto send = [&](const std::string& given, const std::string& address) {
        auto client = StartClient(sending.Path(), {address, "f.txt"},
                                  WithCodeInEnvironment(NativeFerryCommand(), given));
        const std::optional<int> exit = client->WaitForExit(Duration{15000});
        return std::make_pair(exit.value_or(-1), client->Errors());
    };
    // In line behind the silent one, which must not hold it for the idle limit.
    EXPECT_EQ(send(NewCode(), "127.0.0.1").first, ExitRefused);
    EXPECT_TRUE(silent->ExpectClosed(Duration{1000}));
    // The silent connection and the wrong code are two: the right code waits out a pause.
    const auto [pausedExit, pausedErrors] = send(code, "127.0.0.1");
    EXPECT_EQ(pausedExit, ExitRefused);
    EXPECT_EQ(PauseAskedIn(pausedErrors), 1) << pausedErrors;
    EXPECT_EQ(send(code, "::1").first, 0);
    EXPECT_TRUE(server->WaitForOutput(ServerStarted + ClientConnected + ClientTimedOut +
                                      ClientConnected + WrongCode + ClientConnected + ClientPaused +
                                      ClientConnected + FileReceived + ServerConnectionEnded))
        << server->Output();
}

// Each of the clients, which gave one wrong code, fails: the first two have it tried, and the rest
// are told to wait out the pause that those two earned.
void ExpectTwoTriedAndTheRestPaused(std::vector<std::unique_ptr<Process>>& clients,
                                    Process& server) {
    int tried = 0;
    int paused = 0;
    for (auto& client : clients) {
        EXPECT_EQ(client->WaitForExit(), ExitRefused);
        tried += client->Output().ends_with(WrongCode) ? 1 : 0;
        paused += PauseAskedIn(client->Errors()) ? 1 : 0;
    }
    EXPECT_EQ(tried, 2) << server.Output();
    EXPECT_EQ(paused, static_cast<int>(clients.size()) - 2) << server.Output();
}

// Wrong codes that wait in line at once are tried one after another, each after the pause that
// those before it earned: the pause is looked at again at each one's turn.
TEST(WrongCodes, MadeAtOnceAreTriedNoFasterThanOneAfterAnother) {
    TempDir keys;
    TempDir sending;
    TempDir receiving;
    const std::string code = NewCode();
    const std::string wrong = NewCode();
    WriteFile(sending / "f.txt", "never sent");
    std::unique_ptr<Process> server = StartPatientServer(receiving, keys, code);
    ASSERT_TRUE(server);
    // Holds the server at its turn, from another address, while the others come into line.
    std::optional<Peer> holder = InLine("127.0.0.2");
    ASSERT_TRUE(holder);
    std::string welcome;
    ASSERT_TRUE(
        AppendFrame(welcome, Welcome{SessionVersion, Feature::Folders | Feature::Resume |
                                                         Feature::DryRun | Feature::SharedSecret}));
    ASSERT_TRUE(holder->Expect(welcome));
    constexpr int Clients = 5;
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(StartClient(sending.Path(), {"127.0.0.1", "f.txt"},
                                      WithCodeInEnvironment(NativeFerryCommand(), wrong)));
    }
    // Each is told its place in line once all have had the lobby's answer.
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& client) {
            return Contains(client->Errors(), "in line");
        });
    })) << server->Output();
    holder->Close();
    ExpectTwoTriedAndTheRestPaused(clients, *server);
    EXPECT_TRUE(ListStored(receiving.Path()).empty());
}

// Wrong codes made at once to a server that serves them side by side are counted each before the
// next looks at its pause: as many are tried as one after another would be.
TEST(WrongCodes, MadeAtOnceAndServedSideBySideAreTriedNoFasterThanOneAfterAnother) {
    TempDir keys;
    TempDir sending;
    TempDir receiving;
    const std::string code = NewCode();
    const std::string wrong = NewCode();
    WriteFile(sending / "f.txt", "never sent");
    std::unique_ptr<Process> server = StartPatientServer(receiving, keys, code, "--max-clients=16");
    ASSERT_TRUE(server);
    constexpr int Clients = 8;
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(StartClient(sending.Path(), {"127.0.0.1", "f.txt"},
                                      WithCodeInEnvironment(NativeFerryCommand(), wrong)));
    }
    ExpectTwoTriedAndTheRestPaused(clients, *server);
    EXPECT_TRUE(ListStored(receiving.Path()).empty());
}

// Where the code is kept -------------------------------------------------------------------------

struct CodeFileRow {
    std::string name;
    unsigned mode;
    // The file's text, "CODE" standing for the code.
    std::string text;
    // A part of the reason both ends give for refusing it; empty when it is taken.
    std::string refusal;
};

// Each end reads the file: the server, and a client toward it when the server took it. A refused
// file stops either end before it connects or listens.
void ExpectCodeFileRead(const CodeFileRow& row) {
    SCOPED_TRACE(row.name);
    TempDir keys;
    TempDir sending;
    TempDir receiving;
    const std::string code = NewCode();
    const std::string path = keys / "code";
    WriteFile(path, std::regex_replace(row.text, std::regex("CODE"), code));
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    WriteFile(sending / "f.txt", "with a code from a file");
    const std::vector<std::string> ferry = WithOptions(FerryCommand(), {"--secret-file=" + path});
    SpawnOptions options;
    options.workingDirectory = receiving.Path();
    Process server(ferry, options);
    if (row.refusal.empty()) {
        ASSERT_TRUE(server.WaitForOutput(ServerStarted)) << server.Errors();
        auto client = StartClient(sending.Path(), {"127.0.0.1", "f.txt"}, ferry);
        EXPECT_EQ(client->WaitForExit(), 0) << Story(*client, server);
        EXPECT_EQ(ReadFile(receiving / "f.txt"), "with a code from a file");
        return;
    }
    EXPECT_EQ(server.WaitForExit(), ExitUsage) << server.Output() << server.Errors();
    EXPECT_EQ(server.Output(), "");
    EXPECT_TRUE(Contains(server.Errors(), row.refusal)) << server.Errors();
    auto client = StartClient(sending.Path(), {"127.0.0.1", "f.txt"}, ferry);
    EXPECT_EQ(client->WaitForExit(), ExitUsage) << client->Errors();
    EXPECT_EQ(client->Output(), "");
    EXPECT_TRUE(Contains(client->Errors(), row.refusal)) << client->Errors();
}

TEST(SecretFile, OneThatOthersMayReadIsRefusedAsAKeyIs) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "a Windows file has no permission bits for group and others to refuse";
    }
    const CodeFileRow rows[] = {
        {"0644", 0644, "CODE\n", "chmod 600"},
        {"0640", 0640, "CODE\n", "chmod 600"},
        {"0600", 0600, "CODE\n", ""},
        {"0400", 0400, "CODE\n", ""},
    };
    for (const CodeFileRow& row : rows) {
        ExpectCodeFileRead(row);
    }
}

TEST(SecretFile, HoldsTheCodeAloneWithOrWithoutALineEnd) {
    const CodeFileRow rows[] = {
        {"without a line end", 0600, "CODE", ""},
        {"with a Windows line end", 0600, "CODE\r\n", ""},
        {"junk", 0600, "not a code at all\n", "is not a secret code"},
        {"the code and more", 0600, "CODE\nCODE\n", "is not a secret code"},
    };
    for (const CodeFileRow& row : rows) {
        ExpectCodeFileRead(row);
    }
}

// The code is never shown -----------------------------------------------------------------------

// The code as it may be written: grouped or not, in either case.
std::vector<std::string> FormsOf(const std::string& code) {
    std::string canonical;
    for (const char c : code) {
        if (c != '-') {
            canonical += c;
        }
    }
    std::vector<std::string> forms;
    for (const std::string& form : {code, canonical}) {
        std::string lower = form;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        forms.push_back(form);
        forms.push_back(lower);
    }
    return forms;
}

// A code given as --secret=CODE is gone from what other users can list of the process once the
// process has read it; the warning that it was there for a while stays.
TEST(SecretCode, GivenOnTheCommandLineIsHiddenFromTheProcessListOnceRead) {
    if (IsWindowsProgram(FerryCommand())) {
        GTEST_SKIP() << "Windows shows no other user a process's command line";
    }
    const std::string code = NewCode();
    const auto listed = [](const Process& process) {
        std::string line =
            ReadProcFile("/proc/" + std::to_string(process.Id()) + "/cmdline").value_or("");
        std::replace(line.begin(), line.end(), '\0', ' ');
        return line;
    };
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "a server" : "a client");
        TempDir sending;
        TempDir receiving;
        WriteFile(sending / "f.txt", "kept back");
        std::unique_ptr<Listener> listener;
        // Held open while the command line is read: a closed connection would end the client.
        std::optional<Peer> held;
        std::unique_ptr<Process> process;
        if (server) {
            process =
                StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--secret=" + code}));
            ASSERT_TRUE(process);
        } else {
            // A server that never answers holds the client while its command line is read.
            listener = std::make_unique<Listener>();
            ASSERT_TRUE(listener->IsListening());
            process = StartClient(sending.Path(), {"--secret=" + code, "127.0.0.1", "f.txt"});
            held = listener->Accept();
            ASSERT_TRUE(held);
        }
        const std::string line = listed(*process);
        EXPECT_TRUE(Contains(line, "--secret=")) << line;
        EXPECT_FALSE(Contains(line, code)) << line;
        EXPECT_TRUE(WaitUntil([&] {
            return Contains(process->Errors(), "can be seen by other users");
        })) << process->Errors();
    }
}

TEST(SecretCode, IsShownOnlyOnceWhereTheServerMakesItAndThatCodeServes) {
    TempDir sending;
    TempDir receiving;
    WriteFile(sending / "f.txt", "sent with the code made");
    std::unique_ptr<Process> server =
        StartServer(receiving.Path(), WithOptions(FerryCommand(), {"--secret", "--verbose"}));
    ASSERT_TRUE(server);
    std::smatch match;
    const std::string started = server->Errors();
    ASSERT_TRUE(std::regex_search(started, match,
                                  std::regex("ferry: the secret code of this server is (\\S+)\n")))
        << started;
    const std::string code = match[1];
    const std::string wrong = NewCode();

    auto refused = StartClient(sending.Path(), {"127.0.0.1", "f.txt"},
                               WithCodeInEnvironment(FerryCommand(), wrong));
    EXPECT_EQ(refused->WaitForExit(), ExitRefused) << Story(*refused, *server);
    EXPECT_EQ(refused->Output(), ConnectedToServer + WrongCode);
    // On the command line, with the warning that this is where others may see it.
    auto served = StartClient(sending.Path(), {"--secret=" + code, "127.0.0.1", "f.txt"});
    EXPECT_EQ(served->WaitForExit(), 0) << Story(*served, *server);
    EXPECT_EQ(served->Output(), OneFileSent);
    EXPECT_TRUE(Contains(served->Errors(), "can be seen by other users")) << served->Errors();
    EXPECT_EQ(ReadFile(receiving / "f.txt"), "sent with the code made");
    EXPECT_TRUE(server->WaitForOutput(ClientConnected + WrongCode + OneFileReceived));

    const struct {
        const char* name;
        const std::string& text;
    } shown[] = {{"the server's output", server->Output()},
                 {"the server's log", server->Errors()},
                 {"the refused client's output", refused->Output()},
                 {"the refused client's errors", refused->Errors()},
                 {"the served client's output", served->Output()},
                 {"the served client's errors", served->Errors()}};
    for (const auto& text : shown) {
        for (const std::string& form : FormsOf(code)) {
            // The one line that shows the code made.
            const std::size_t allowed =
                std::string_view(text.name) == "the server's log" && form == code ? 1 : 0;
            EXPECT_EQ(Occurrences(text.text, form), allowed) << text.name << ":\n" << text.text;
        }
        for (const std::string& form : FormsOf(wrong)) {
            EXPECT_EQ(Occurrences(text.text, form), 0U) << text.name << ":\n" << text.text;
        }
    }
}

// What the wire carries ---------------------------------------------------------------------------

// The end under test, which runs in the test's network; this machine's ferry plays the other,
// nested in the relay's.
struct UnderTest {
    std::string name;
    NestedEnd nested;
};

void PrintTo(const UnderTest& end, std::ostream* out) { *out << end.name; }

const UnderTest EndsUnderTest[] = {{"ServerUnderTest", NestedEnd::Client},
                                   {"ClientUnderTest", NestedEnd::Server}};

// A client and a server with the same code through a relay, with its recordings of each way.
class SealedEnds {
public:
    SealedEnds(NestedEnd nested, Forwarding toServer, Forwarding toClient)
        : serverNested(nested == NestedEnd::Server),
          code(NewCode(NativeFerryCommand())),
          relay(nested, Recording(std::move(toServer), "to-server"),
                Recording(std::move(toClient), "to-client")) {}

    bool Start(const std::vector<std::string>& serverOptions = {}) {
        if (!relay.IsReady()) {
            return false;
        }
        SpawnOptions options;
        options.umask = 022;
        std::vector<std::string> all = serverOptions;
        all.push_back("--secret-file=" + CodeFile(keys, code));
        server = StartServer(receiving.Path(), WithOptions(RelayedEndCommand(serverNested), all),
                             InRelayNetworkIf(serverNested, relay, options));
        return server != nullptr;
    }

    // Sends the operands through the relay; the client's exit status.
    std::optional<int> Send(const std::vector<std::string>& operands) {
        std::vector<std::string> command =
            WithCodeInEnvironment(RelayedEndCommand(!serverNested), code);
        command.emplace_back("127.0.0.1");
        command.insert(command.end(), operands.begin(), operands.end());
        SpawnOptions options;
        options.workingDirectory = sending.Path();
        client =
            std::make_unique<Process>(command, InRelayNetworkIf(!serverNested, relay, options));
        return client->WaitForExit(RelayPatience);
    }

    // Sends a file past the relay, straight to the server in its own network; the client's exit
    // status.
    std::optional<int> SendBeside(const std::string& name) {
        SpawnOptions options;
        options.workingDirectory = sending.Path();
        Process beside(ClientCommand({"127.0.0.1", name},
                                     WithCodeInEnvironment(RelayedEndCommand(serverNested), code)),
                       InRelayNetworkIf(serverNested, relay, options));
        return beside.WaitForExit(RelayPatience);
    }

    std::string Recorded(const char* way) const { return ReadFile(records / way); }

    std::string Story() {
        std::string story = "relay:\n" + relay.Log() + relay.Errors();
        if (client) {
            story += "client:\n" + client->Output() + client->Errors();
        }
        if (server) {
            story += "server:\n" + server->Output() + server->Errors();
        }
        return story;
    }

    const bool serverNested;
    const std::string code;
    TempDir keys;
    TempDir records;
    TempDir sending;
    TempDir receiving;
    Relay relay;
    std::unique_ptr<Process> server;
    std::unique_ptr<Process> client;

private:
    Forwarding Recording(Forwarding forwarding, const char* way) const {
        forwarding.recordTo = records / way;
        return forwarding;
    }
};

// Every run of size bytes of the text, to look up as a whole.
std::unordered_set<std::string_view> RunsOf(std::string_view text, std::size_t size) {
    std::unordered_set<std::string_view> runs;
    for (std::size_t at = 0; at + size <= text.size(); ++at) {
        runs.insert(text.substr(at, size));
    }
    return runs;
}

// The first run of size bytes of part that the wire carries as it is; none when there is none.
std::optional<std::size_t> FirstRunCarried(const std::unordered_set<std::string_view>& wire,
                                           std::string_view part, std::size_t size) {
    for (std::size_t at = 0; at + size <= part.size(); ++at) {
        if (wire.count(part.substr(at, size)) != 0) {
            return at;
        }
    }
    return std::nullopt;
}

class SealedWire : public ::testing::TestWithParam<UnderTest> {};

TEST_P(SealedWire, CarriesNoPartOfNamesOrContentAndOnlySealedFramesAfterTheHandshake) {
    const std::string folder = "Cabinet-Of-Unmistakable-Folder-Names";
    const std::string inner = "Quixotic-Zephyr-Manuscript-Of-Hidden-Words.dat";
    const std::string beside = "Wholly-Distinctive-Second-Filename.txt";
    const std::string content = PatternBytes(300000, 77);
    const std::string words = Repeated("Every line of this is plain to read. ", 500);
    SealedEnds ends(GetParam().nested, {}, {});
    MakeTree(ends.sending.Path(),
             {{EntryType::File, folder + "/" + inner, content}, {EntryType::File, beside, words}});
    ASSERT_TRUE(ends.Start()) << ends.Story();
    EXPECT_EQ(ends.Send({folder, beside}), 0) << ends.Story();
    ASSERT_TRUE(ends.relay.CarriedOver(1, RelayPatience)) << ends.Story();
    EXPECT_EQ(ReadFile(ends.receiving / (folder + "/" + inner)), content);
    EXPECT_EQ(ReadFile(ends.receiving / beside), words);

    const std::string toServer = ends.Recorded("to-server");
    const std::string toClient = ends.Recorded("to-client");
    EXPECT_EQ(toServer.substr(0, FramesToServer), HelloText(SessionVersion));
    EXPECT_TRUE(std::regex_match(FrameLayout(toServer, FramesToServer),
                                 std::regex("Hello Handshake Sealed\\*[0-9]+")))
        << FrameLayout(toServer, FramesToServer);
    EXPECT_EQ(toClient.substr(0, ExtendedAnswer.size()), ExtendedAnswer);
    EXPECT_TRUE(std::regex_match(FrameLayout(toClient, ExtendedAnswer.size()),
                                 std::regex("Welcome Handshake Sealed\\*[0-9]+")))
        << FrameLayout(toClient, ExtendedAnswer.size());

    // A run of 8 bytes of a name, or of 16 of a file, is as good as not there by chance.
    for (const auto& [way, wire] :
         {std::pair{"toward the server", &toServer}, std::pair{"toward the client", &toClient}}) {
        SCOPED_TRACE(way);
        const std::unordered_set<std::string_view> short_runs = RunsOf(*wire, 8);
        for (const std::string& name : {folder, inner, beside}) {
            EXPECT_EQ(FirstRunCarried(short_runs, name, 8), std::nullopt) << name;
        }
        const std::unordered_set<std::string_view> long_runs = RunsOf(*wire, 16);
        EXPECT_EQ(FirstRunCarried(long_runs, content, 16), std::nullopt);
        EXPECT_EQ(FirstRunCarried(long_runs, words, 16), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, SealedWire, ::testing::ValuesIn(EndsUnderTest),
                         [](const ::testing::TestParamInfo<UnderTest>& info) {
                             return info.param.name;
                         });

// Sealed frames changed on their way -------------------------------------------------------------

const std::string Tampered = "tampered.bin";
// Frames enough toward the server that one may be dropped or two swapped while more follow: the
// proposals, then one for each MiB of data.
constexpr std::size_t TamperedSize = 3 * MiB + 1234;

struct TamperRow {
    std::string name;
    std::function<void(Forwarding& toServer, Forwarding& toClient)> change;
    // The last console line of each end: one of these.
    std::vector<std::string> clientSays;
    std::vector<std::string> serverSays;
    // What the client explains, in part; empty for anything.
    std::string clientExplains = {};
    // Tampering with the handshake reads as a wrong code; with a sealed frame, as a fault.
    int clientExit = ExitFault;
};

// A server that ends the session while the client still sends may have its end reach the client
// before the last of the client's bytes leave, or after.
const std::vector<std::string> ServerEnded = {ServerClosedTheConnection, ConnectionToServerFailed};
// A connection reset, as each end's system reports it: Wine tells a Windows end of a reset as an
// orderly end.
const std::vector<std::string> ClientBroken = ServerEnded;
const std::vector<std::string> ServerBroken = {ConnectionToClientFailed, ClientDisconnected};

void DropOrSwapSealed(Forwarding& toServer) {
    toServer.framesFrom = FramesToServer;
    toServer.onlyType = static_cast<std::uint8_t>(FrameType::Sealed);
}

const TamperRow TamperRows[] = {
    // The Welcome's Folders bit: the handshake binds the opening, so the code proves nothing, and
    // the client is not told that its code is wrong alone.
    {"WelcomeAltered",
     [](Forwarding&, Forwarding& toClient) {
         toClient.flipAt = ExtendedAnswer.size() + FrameHeaderSize + 5;
     },
     {WrongCode},
     {WrongCode},
     "wrong secret code, or the connection was altered on the way",
     ExitRefused},
    {"BitFlippedTowardTheServer",
     [](Forwarding& toServer, Forwarding&) {
         toServer.flipAt = FirstSealedToServer + FrameHeaderSize + 2;
     },
     ServerEnded,
     {SealedFrameDidNotOpen}},
    {"BitFlippedTowardTheClient",
     [](Forwarding&, Forwarding& toClient) {
         toClient.flipAt = FirstSealedToClient + FrameHeaderSize + 2;
     },
     {SealedFrameDidNotOpen},
     {ClientDisconnected}},
    // The second frame of data: the next one follows it at once.
    {"SealedFrameDropped",
     [](Forwarding& toServer, Forwarding&) {
         DropOrSwapSealed(toServer);
         toServer.dropFrame = 2;
     },
     ServerEnded,
     {SealedFrameDidNotOpen}},
    {"SealedFramesSwapped",
     [](Forwarding& toServer, Forwarding&) {
         DropOrSwapSealed(toServer);
         toServer.swapFrame = 1;
     },
     ServerEnded,
     {SealedFrameDidNotOpen}},
    {"CutInASealedFrame",
     [](Forwarding& toServer, Forwarding&) {
         toServer.cutAfter = FirstSealedToServer + MiB + MiB / 2;
     },
     ClientBroken, ServerBroken},
};

using TamperCase = EitherEndNested<TamperRow>;

bool EndsWithOneOf(const std::string& output, const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return output.ends_with(line); });
}

class Tampering : public ::testing::TestWithParam<TamperCase> {};

TEST_P(Tampering, FailsBothEndsStoresNothingAndTheNextClientIsServed) {
    const TamperRow& row = GetParam().row;
    Forwarding toServer;
    Forwarding toClient;
    row.change(toServer, toClient);
    SealedEnds ends(GetParam().nested, toServer, toClient);
    WriteFile(ends.sending / Tampered, PatternBytes(TamperedSize, 23));
    WriteFile(ends.sending / "next.txt", "the next client's");
    ASSERT_TRUE(ends.Start()) << ends.Story();

    EXPECT_EQ(ends.Send({Tampered}), row.clientExit) << ends.Story();
    const std::string said = ends.client->Output();
    EXPECT_TRUE(EndsWithOneOf(said, row.clientSays)) << ends.Story();
    EXPECT_TRUE(Contains(ends.client->Errors(), row.clientExplains)) << ends.Story();
    EXPECT_TRUE(WaitUntil([&] { return EndsWithOneOf(ends.server->Output(), row.serverSays); },
                          RelayPatience))
        << ends.Story();
    ASSERT_TRUE(ends.relay.CarriedOver(1, RelayPatience)) << ends.Story();
    const std::vector<std::string> stored = ListStored(ends.receiving.Path());
    EXPECT_EQ(std::count(stored.begin(), stored.end(), Tampered), 0) << ends.Story();

    EXPECT_EQ(ends.SendBeside("next.txt"), 0) << ends.Story();
    EXPECT_TRUE(ends.server->WaitForOutput(OneFileReceived, RelayPatience)) << ends.Story();
    EXPECT_EQ(ReadFile(ends.receiving / "next.txt"), "the next client's");
}

INSTANTIATE_TEST_SUITE_P(Rows, Tampering, ::testing::ValuesIn(WithEitherEndNested(TamperRows)),
                         [](const ::testing::TestParamInfo<TamperCase>& info) {
                             return CaseName(info.param);
                         });

// A session replayed ------------------------------------------------------------------------------

// The client's bytes of a right session, sent again on a connection of their own: its first
// handshake message still proves the code, but the server's answer is a new one, and the session's
// keys with it, so not one replayed frame opens.
TEST(Replay, OfARightSessionIsAnsweredButNoneOfItsSealedFramesOpen) {
    // The server is the end under test, in the test's network where the replay comes from.
    SealedEnds ends(NestedEnd::Client, {}, {});
    const std::string content = PatternBytes(200000, 8);
    WriteFile(ends.sending / "once.bin", content);
    ASSERT_TRUE(ends.Start({"--verbose"})) << ends.Story();
    ASSERT_EQ(ends.Send({"once.bin"}), 0) << ends.Story();
    ASSERT_TRUE(ends.relay.CarriedOver(1, RelayPatience)) << ends.Story();
    ASSERT_TRUE(ends.server->WaitForOutput(OneFileReceived)) << ends.Story();
    ASSERT_TRUE(std::filesystem::remove(ends.receiving / "once.bin"));

    const std::string recorded = ends.Recorded("to-server");
    const Replayed replayed =
        Peer::Replay(recorded.substr(0, FramesToServer), recorded.substr(FramesToServer));
    EXPECT_TRUE(replayed.ended);
    EXPECT_EQ(replayed.received.substr(0, ExtendedAnswer.size()), ExtendedAnswer);
    // The server may still be ending the recorded session when the replay comes, and then tells
    // the replay its place in line first.
    EXPECT_TRUE(std::regex_match(FrameLayout(replayed.received, ExtendedAnswer.size()),
                                 std::regex("(Place )*Welcome Handshake")))
        << FrameLayout(replayed.received, ExtendedAnswer.size());
    EXPECT_TRUE(
        ends.server->WaitForOutput(OneFileReceived + ClientConnected + SealedFrameDidNotOpen))
        << ends.Story();
    EXPECT_EQ(ListStored(ends.receiving.Path()), std::vector<std::string>{});
    // Its log says so: the recorded session proved the code, the replay did not.
    EXPECT_EQ(Occurrences(ends.server->Errors(), "proved the secret code"), 1U) << ends.Story();

    // The replay proved no code: it counts as a wrong one, so one more wrong code from the same
    // address earns a pause, in which even the right code is refused untried.
    const auto send = [&ends](const std::string& code) {
        auto client = StartClient(ends.sending.Path(), {"127.0.0.1", "once.bin"},
                                  WithCodeInEnvironment(NativeFerryCommand(), code));
        EXPECT_EQ(client->WaitForExit(), ExitRefused);
        return client->Errors();
    };
    (void)send(NewCode());
    EXPECT_TRUE(Contains(send(ends.code), "try again in")) << ends.Story();
    EXPECT_EQ(ListStored(ends.receiving.Path()), std::vector<std::string>{});
}

}  // namespace
