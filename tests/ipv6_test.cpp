// Both address families: a dual-stack server, clients that reach IPv6 addresses and names that
// resolve to either family, and systems where IPv6 is missing.
#include <gtest/gtest.h>

#include <cstdio>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "rules/exit_status.h"
#include "tests/support/harness.h"
#include "tests/support/lines.h"

namespace {

using namespace harness;
using namespace harness::lines;

// Whether this process's network lets a socket be bound to the IPv6 address on the interface.
bool CanBindIPv6(const char* text, unsigned interface = 0) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_scope_id = interface;
    if (::inet_pton(AF_INET6, text, &address.sin6_addr) != 1) {
        return false;
    }
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return bound;
}

// Gives loopback the link-local address fe80::1, so that an address with a zone can be reached.
bool AddLinkLocalToLoopback() {
    in6_ifreq request{};
    ::inet_pton(AF_INET6, "fe80::1", &request.ifr6_addr);
    request.ifr6_prefixlen = 64;
    request.ifr6_ifindex = static_cast<int>(::if_nametoindex("lo"));
    int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Already there when an earlier test of this process added it.
    bool added = s >= 0 && (::ioctl(s, SIOCSIFADDR, &request) == 0 || errno == EEXIST);
    ::close(s);
    return added && WaitUntil([] { return CanBindIPv6("fe80::1", ::if_nametoindex("lo")); });
}

// A client whose names come from this hosts file alone, in the resolver's usual order of
// preference (IPv6 first), whatever the system running the tests has configured.
SpawnOptions ResolvingBy(const TempDir& dir, std::string_view hosts) {
    WriteFile(dir / "hosts", hosts);
    WriteFile(dir / "nsswitch.conf", "hosts: files\n");
    WriteFile(dir / "gai.conf",
              "precedence ::1/128 50\nprecedence ::/0 40\nprecedence ::ffff:0:0/96 10\n");
    SpawnOptions options;
    options.filesInPlace.emplace_back(dir / "hosts", "/etc/hosts");
    for (const char* name : {"nsswitch.conf", "gai.conf"}) {
        const std::string target = std::string("/etc/") + name;
        if (std::filesystem::exists(target)) {
            options.filesInPlace.emplace_back(dir / name, target);
        }
    }
    return options;
}

bool SkipsForWindows() { return IsWindowsProgram(FerryCommand()); }

const char* const FilterOnlyHoldsForLinux =
    "Wine's server makes a Windows ferry's sockets, out of reach of a filter on ferry's process";

class IPv6 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CanBindIPv6("::1")) << "the test's network has no ::1: IPv6 is off there";
    }

    TempDir sending;
    TempDir receiving;
};

TEST_F(IPv6, OneServerTakesClientsOfBothFamiliesInEveryAddressForm) {
    ASSERT_TRUE(AddLinkLocalToLoopback());
    // Windows names an interface by its number.
    const std::string zone =
        IsWindowsProgram(FerryCommand()) ? std::to_string(::if_nametoindex("lo")) : "lo";
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    // A zone after an address that is not link-local means nothing, and is taken all the same.
    const std::string addresses[] = {
        "::1", "[::1]", "127.0.0.1", "fe80::1%" + zone, "[fe80::1%" + zone + "]", "::1%" + zone};
    std::string serverLines = ServerStarted;
    for (std::size_t i = 0; i < std::size(addresses); ++i) {
        SCOPED_TRACE(addresses[i]);
        const std::string name = "via-" + std::to_string(i);
        const std::string content = PatternBytes(1025 + i, static_cast<std::uint32_t>(i));
        WriteFile(sending / name, content);
        auto client = StartClient(sending.Path(), {addresses[i], name});
        EXPECT_EQ(client->WaitForExit(), 0);
        EXPECT_EQ(client->Output(), OneFileSent);
        EXPECT_EQ(client->Errors(), "");
        EXPECT_TRUE(ReadFile(receiving / name) == content) << name << " differs";
        serverLines += OneFileReceived;
    }
    ASSERT_TRUE(server->WaitForOutput(serverLines));
    EXPECT_EQ(server->Output(), serverLines);
    EXPECT_EQ(server->Errors(), "");
}

TEST_F(IPv6, ALinkLocalAddressThatDropsTheHandshakeTimesOutAndAnUnknownZoneIsNamed) {
    ASSERT_TRUE(AddLinkLocalToLoopback());
    const std::string index = std::to_string(::if_nametoindex("lo"));
    const std::string zone = IsWindowsProgram(FerryCommand()) ? index : "lo";
    WriteFile(sending / "f", "data");
    {
        DroppingListener dropping("fe80::1%" + index);
        ASSERT_TRUE(dropping.IsReady());
        auto client = StartClient(sending.Path(), {"fe80::1%" + zone, "f"},
                                  WithShortIdleLimit(FerryCommand()));
        EXPECT_EQ(client->WaitForExit(), ExitCannotConnect);
        EXPECT_EQ(client->Output(), FailedToConnect);
        const std::string& errors = client->Errors();
        EXPECT_TRUE(errors.starts_with("ferry: connect to fe80::1%")) << errors;
        EXPECT_TRUE(errors.ends_with(" port 27015: timed out after " +
                                     std::to_string(ShortIdleLimitSeconds()) + " s\n"))
            << errors;
    }
    auto client = StartClient(sending.Path(), {"fe80::1%nosuch", "f"});
    EXPECT_EQ(client->WaitForExit(), ExitCannotConnect);
    EXPECT_EQ(client->Output(), "Cannot find host fe80::1%nosuch.\n");
    EXPECT_EQ(client->Errors(),
              "ferry: cannot find host fe80::1%nosuch: no network interface is named nosuch\n");
}

TEST_F(IPv6, ANameWithOnlyAnIPv6AddressIsReached) {
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    WriteFile(sending / "f", "over IPv6 by name");
    auto client = StartClient(sending.Path(), {"ferry-six.test", "f"}, FerryCommand(),
                              ResolvingBy(sending, "::1 ferry-six.test\n"));
    EXPECT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->Output(), OneFileSent);
    EXPECT_EQ(client->Errors(), "");
    EXPECT_EQ(ReadFile(receiving / "f"), "over IPv6 by name");
}

TEST_F(IPv6, ANameOfBothFamiliesIsTriedInOrderPastTheAddressThatRefuses) {
    // Only IPv4 is served, so the name's first address, ::1, refuses.
    Listener ipv4Only;
    ASSERT_TRUE(ipv4Only.IsListening());
    WriteFile(sending / "f", "data");
    auto client =
        StartClient(sending.Path(), {"ferry-both.test", "f"}, FerryCommand(),
                    ResolvingBy(sending, "::1 ferry-both.test\n127.0.0.1 ferry-both.test\n"));
    std::optional<Peer> server = ipv4Only.Accept();
    ASSERT_TRUE(server);
    // A server that follows only the lockstep protocol, which answers the hello like any text.
    std::vector<std::string> messages = FileMessages("f", "data");
    messages.insert(messages.begin(), "FerryHello/1");
    messages.push_back("EndConnection");
    for (const std::string& message : messages) {
        ASSERT_TRUE(server->Expect(message)) << message;
        ASSERT_TRUE(server->Send("OK"));
    }
    server->Close();
    EXPECT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->Output(), OneFileSent);
    const std::string& errors = client->Errors();
    EXPECT_TRUE(errors.starts_with("ferry: connect to ::1 port 27015: ")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

struct ClientRefusal {
    IPv6Refusal refusal;
    std::string address;
    bool reached;
};

// The server is dual stack; the client is the one without IPv6, or without a socket for both.
TEST_F(IPv6, AClientWithoutADualStackSocketReachesEachFamilyItHas) {
    if (SkipsForWindows()) {
        GTEST_SKIP() << FilterOnlyHoldsForLinux;
    }
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    WriteFile(sending / "f", "data");
    const ClientRefusal cases[] = {
        {IPv6Refusal::DualStack, "127.0.0.1", true},
        // The IPv4 socket made at start gives way to an IPv6 one.
        {IPv6Refusal::DualStack, "::1", true},
        {IPv6Refusal::Sockets, "127.0.0.1", true},
        {IPv6Refusal::Sockets, "::1", false},
    };
    for (const ClientRefusal& c : cases) {
        SCOPED_TRACE(c.address + (c.refusal == IPv6Refusal::Sockets ? " without IPv6 sockets"
                                                                    : " without dual stack"));
        // Each send stores the file anew, where the same file found stored would not be sent.
        std::remove((receiving / "f").c_str());
        SpawnOptions options;
        options.refusedIPv6 = c.refusal;
        auto client = StartClient(sending.Path(), {c.address, "f"}, FerryCommand(), options);
        EXPECT_EQ(client->WaitForExit(), c.reached ? ExitSuccess : ExitCannotConnect);
        if (c.reached) {
            EXPECT_EQ(client->Output(), OneFileSent);
            EXPECT_EQ(client->Errors(), "");
        } else {
            EXPECT_EQ(client->Output(), FailedToConnect);
            EXPECT_EQ(client->Errors(),
                      "ferry: connect to ::1 port 27015: Address family not supported by "
                      "protocol\n");
        }
    }
}

// Sends one file to the server at 127.0.0.1 and expects the session that IPv4 always had.
void ExpectServedOverIPv4(Process& server, const TempDir& sending, const TempDir& receiving) {
    WriteFile(sending / "f", "over IPv4");
    auto client = StartClient(sending.Path(), {"127.0.0.1", "f"});
    EXPECT_EQ(client->WaitForExit(), 0);
    EXPECT_EQ(client->Output(), OneFileSent);
    EXPECT_EQ(ReadFile(receiving / "f"), "over IPv4");
    ASSERT_TRUE(server.WaitForOutput(ServerStarted + OneFileReceived));
    EXPECT_EQ(server.Output(), ServerStarted + OneFileReceived);
    EXPECT_EQ(server.Errors(), "");
}

TEST(WithoutIPv6, AServerThatCannotMakeADualStackSocketServesIPv4AsBefore) {
    if (SkipsForWindows()) {
        GTEST_SKIP() << FilterOnlyHoldsForLinux;
    }
    for (IPv6Refusal refusal : {IPv6Refusal::Sockets, IPv6Refusal::DualStack}) {
        SCOPED_TRACE(refusal == IPv6Refusal::Sockets ? "without IPv6 sockets"
                                                     : "without dual stack");
        TempDir sending;
        TempDir receiving;
        SpawnOptions options;
        options.refusedIPv6 = refusal;
        std::unique_ptr<Process> server = StartServer(receiving.Path(), FerryCommand(), options);
        ASSERT_TRUE(server);
        ExpectServedOverIPv4(*server, sending, receiving);
        // It listens on IPv4 alone.
        auto client = StartClient(sending.Path(), {"::1", "f"});
        EXPECT_EQ(client->WaitForExit(), ExitCannotConnect);
        EXPECT_EQ(client->Output(), FailedToConnect);
    }
}

// IPv6 switched off in the test's network through its system setting, and on again at the end.
class IPv6SwitchedOff {
public:
    IPv6SwitchedOff() { switchedOff = Write("1"); }
    ~IPv6SwitchedOff() { Write("0"); }
    IPv6SwitchedOff(const IPv6SwitchedOff&) = delete;
    IPv6SwitchedOff& operator=(const IPv6SwitchedOff&) = delete;

    bool Holds() const { return switchedOff; }

private:
    static bool Write(const char* value) {
        int fd = ::open("/proc/sys/net/ipv6/conf/all/disable_ipv6", O_WRONLY | O_CLOEXEC);
        bool written = fd >= 0 && ::write(fd, value, 1) == 1;
        ::close(fd);
        return written;
    }

    bool switchedOff = false;
};

TEST(WithoutIPv6, AServerInANetworkWithIPv6SwitchedOffServesIPv4AsBefore) {
    IPv6SwitchedOff off;
    ASSERT_TRUE(off.Holds());
    ASSERT_FALSE(CanBindIPv6("::1")) << "::1 is still there";
    TempDir sending;
    TempDir receiving;
    std::unique_ptr<Process> server = StartServer(receiving.Path());
    ASSERT_TRUE(server);
    ExpectServedOverIPv4(*server, sending, receiving);
}

}  // namespace
