/*
 * Checks how addresses and networks are read from text, compared, and written back, by tables of
 * inputs and expected results. Later tests build their binary addresses with the small helpers
 * here, both as input and as the expected value, so a mistake in a helper would show in many of
 * them. One rule runs through the tests: an IPv4 address in its mapped IPv6 form counts as the
 * IPv4 address, whether it is matched, grouped by host or printed. The tests share no state, and
 * as the loops use EXPECT rather than ASSERT, a failing row does not hide those after it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rules/addresses.h"

namespace {

using namespace std::string_literals;

// What the command line takes for ADDRESS; everything else is refused before anything is sent.
TEST(ClassifyAddress, TakesStrictNumericAddressesOfBothFamiliesAndHostNames) {
    const std::pair<std::string, AddressForm> cases[] = {
        {"192.0.2.10", AddressForm::DottedDecimal},
        {"0.0.0.0", AddressForm::DottedDecimal},
        {"255.255.255.255", AddressForm::DottedDecimal},
        // inet_addr's other numeric forms mean other hosts than they seem to.
        {"127.1", AddressForm::Unusable},
        {"0177.0.0.1", AddressForm::Unusable},
        {"0x7f.0.0.1", AddressForm::Unusable},
        {"2130706433", AddressForm::Unusable},
        {"010.0.0.1", AddressForm::Unusable},
        {"256.0.0.1", AddressForm::Unusable},
        {"::1", AddressForm::IPv6},
        {"::", AddressForm::IPv6},
        {"2001:db8::8a2e:370:7334", AddressForm::IPv6},
        {"2001:DB8:0:0:0:0:0:1", AddressForm::IPv6},
        {"1:2:3:4:5:6:7::", AddressForm::IPv6},
        {"::2:3:4:5:6:7:8", AddressForm::IPv6},
        {"::ffff:192.0.2.10", AddressForm::IPv6},
        {"1:2:3:4:5:6:192.0.2.10", AddressForm::IPv6},
        {"fe80::1%eth0", AddressForm::IPv6},
        {"fe80::1%5", AddressForm::IPv6},
        {"fe80::1%br-lan.100", AddressForm::IPv6},
        {"[::1]", AddressForm::IPv6},
        {"[fe80::1%eth0]", AddressForm::IPv6},
        // Not as inet_pton reads them: too many or too few groups, two gaps, long groups, a
        // dotted tail anywhere but at the end or not strictly dotted decimal.
        {"1:2:3:4:5:6:7:8:9", AddressForm::Unusable},
        {"1:2:3:4:5:6:7", AddressForm::Unusable},
        {"1::2:3:4:5:6:7:8", AddressForm::Unusable},
        {"1::2::3", AddressForm::Unusable},
        {":::1", AddressForm::Unusable},
        {":1::2", AddressForm::Unusable},
        {"1:2:3:4:5:6:7:", AddressForm::Unusable},
        {"00000::1", AddressForm::Unusable},
        {"::g", AddressForm::Unusable},
        {"1.2.3.4::", AddressForm::Unusable},
        {"::ffff:1.2.3", AddressForm::Unusable},
        {"::ffff:01.2.3.4", AddressForm::Unusable},
        {"1:2:3:4:5:6:7:1.2.3.4", AddressForm::Unusable},
        {"fe80::1%", AddressForm::Unusable},
        {"fe80::1%eth 0", AddressForm::Unusable},
        {"fe80::1%a%b", AddressForm::Unusable},
        {"fe80::1%eth0/64", AddressForm::Unusable},
        {"[::1", AddressForm::Unusable},
        {"::1]", AddressForm::Unusable},
        {"[]", AddressForm::Unusable},
        {"[192.0.2.10]", AddressForm::Unusable},
        {"[localhost]", AddressForm::Unusable},
        {"[[::1]]", AddressForm::Unusable},
        {"[::1]:27015", AddressForm::Unusable},
        {"localhost", AddressForm::HostName},
        {"files.example.org", AddressForm::HostName},
        {"host-1_a", AddressForm::HostName},
        {"host:27015", AddressForm::Unusable},
        {"", AddressForm::Unusable},
        {"two words", AddressForm::Unusable},
        // Zero-padded, short, long or blank-edged: none of them is four plain decimal numbers.
        {"127.0.0.1", AddressForm::DottedDecimal},
        {"10.0.0.1", AddressForm::DottedDecimal},
        {"build-box_2", AddressForm::HostName},
        {"xn--bcher-kva.example", AddressForm::HostName},
        {"1.2.3.4a", AddressForm::HostName},
        {"127.0.1", AddressForm::Unusable},
        {"0X7F.0.0.1", AddressForm::Unusable},
        {"0x7f000001", AddressForm::Unusable},
        {"127.0.0.01", AddressForm::Unusable},
        {"00.0.0.0", AddressForm::Unusable},
        {"1.2.3.256", AddressForm::Unusable},
        {"1000.0.0.1", AddressForm::Unusable},
        {"1.2.3.4.5", AddressForm::Unusable},
        {"127.0.0.1 ", AddressForm::Unusable},
        {" 127.0.0.1", AddressForm::Unusable},
        {"127.0.0.1\n", AddressForm::Unusable},
        {"local host", AddressForm::Unusable},
        {"host\tname", AddressForm::Unusable},
        {"0x", AddressForm::Unusable},
    };
    // The quotes in the message make an empty address, or a blank at either edge, visible when a
    // row fails.
    for (const auto& [address, form] : cases) {
        EXPECT_EQ(ClassifyAddress(address), form) << "address: \"" << address << "\"";
    }
}

// A zone such as %eth0 stays when the brackets go, and text without brackets comes back as it was.
TEST(UnbracketedAddress, DropsTheBracketsOfAnIPv6AddressOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"[::1]", "::1"},
        {"[fe80::1%eth0]", "fe80::1%eth0"},
        {"::1", "::1"},
        {"192.0.2.10", "192.0.2.10"},
        {"localhost", "localhost"},
    };
    for (const auto& [address, unbracketed] : cases) {
        EXPECT_EQ(UnbracketedAddress(address), unbracketed);
    }
}

// A dual-stack server sees an IPv4 client as ::ffff:a.b.c.d; it must be known by its IPv4 address.
TEST(MappedIPv4, GivesTheIPv4AddressOfAMappedAddressOnly) {
    using Bytes = std::array<std::uint8_t, 16>;
    using IPv4 = std::array<std::uint8_t, 4>;
    // A mapped address is ten zero bytes, two of 0xff, then the four of the IPv4 address. The
    // refused rows each break one part of that prefix: no 0xff bytes, the pair two places early,
    // or bytes other than zero at the front. IPv4 is a type inside this test and hides the
    // IPv4(...) that the other tests call.
    const std::pair<Bytes, std::optional<IPv4>> cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, IPv4{127, 0, 0, 1}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10}, IPv4{192, 0, 2, 10}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},          // ::1
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, std::nullopt},        // ::127.0.0.1
        {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 127, 0, 0, 1}, std::nullopt},  // ::ffff:0:...
        {{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 10}, std::nullopt},  // NAT64
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, std::nullopt},
    };
    // An empty optional equals only another empty one, so a mapping found where none is due fails
    // as surely as a missing one.
    for (const auto& [address, mapped] : cases) {
        EXPECT_EQ(MappedIPv4(address), mapped);
    }
}

// Builds an address from its leading 16-bit groups. Groups left out keep the bytes of a fresh
// IpAddress, which the cases count on being zero: IPv6({0xfe80}) stands for fe80::. Eight groups
// fill the sixteen bytes, so no more may be given.
IpAddress IPv6(std::initializer_list<std::uint16_t> groups) {
    IpAddress address;
    // A fresh IpAddress is of neither family; the cases below use one as the address that matches
    // nothing and prints as unknown.
    address.family = AddressFamily::IPv6;
    std::size_t at = 0;
    for (std::uint16_t group : groups) {
        // The high byte goes first, as in network order: 0x0db8 becomes 0x0d, then 0xb8.
        address.bytes[at++] = static_cast<std::uint8_t>(group >> 8);
        address.bytes[at++] = static_cast<std::uint8_t>(group & 0xff);
    }
    return address;
}

// Packs two bytes to a group: Mapped(10, 1, 2, 3) ends in the groups 0x0a01 and 0x0203, after
// 0xffff. The shifts give an int, which a braced list would not narrow without the casts.
IpAddress Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IPv6({0, 0, 0, 0, 0, 0xffff, static_cast<std::uint16_t>(a << 8 | b),
                 static_cast<std::uint16_t>(c << 8 | d)});
}

// Neither checks the bits nor clears those of the host, so a table row states exactly what the
// parser must return.
std::optional<IpNetwork> Network(IpAddress address, int bits) { return IpNetwork{address, bits}; }

// A wrong --allow must be refused, never read as a wider network than was meant.
TEST(ParseNetwork, TakesAnAddressOfEitherFamilyAndOptionalBitsAndNothingElse) {
    const std::pair<std::string, std::optional<IpNetwork>> cases[] = {
        {"127.0.0.1", Network(IPv4(127, 0, 0, 1), 32)},
        {"10.0.0.0/8", Network(IPv4(10, 0, 0, 0), 8)},
        {"0.0.0.0/0", Network(IPv4(0, 0, 0, 0), 0)},
        {"192.168.1.77/24", Network(IPv4(192, 168, 1, 77), 24)},
        {"255.255.255.255/32", Network(IPv4(255, 255, 255, 255), 32)},
        {"", std::nullopt},
        {"/8", std::nullopt},
        {"10.0.0.0/", std::nullopt},
        {"10.0.0.0/33", std::nullopt},
        {"10.0.0.0/100", std::nullopt},
        {"10.0.0.0/-1", std::nullopt},
        {"10.0.0.0/+8", std::nullopt},
        {"10.0.0.0/08", std::nullopt},
        {"10.0.0.0/8/8", std::nullopt},
        {"10.0.0.0/8 ", std::nullopt},
        {"10.0.0.0 /8", std::nullopt},
        {"10.0.0/8", std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"010.0.0.1", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"2130706433", std::nullopt},
        {"host.example", std::nullopt},
        {"10.0.0.0/8\0"s, std::nullopt},
        {"::1", Network(IPv6({0, 0, 0, 0, 0, 0, 0, 1}), 128)},
        {"2001:db8::/32", Network(IPv6({0x2001, 0x0db8}), 32)},
        {"2001:DB8:0:0:1::5/64", Network(IPv6({0x2001, 0x0db8, 0, 0, 1, 0, 0, 5}), 64)},
        {"::/0", Network(IPv6({}), 0)},
        {"fe80::1:2:3:4:5/10", Network(IPv6({0xfe80, 0, 0, 1, 2, 3, 4, 5}), 10)},
        {"64:ff9b::192.0.2.1/128", Network(IPv6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0201}), 128)},
        // IPv4 clients are matched by their IPv4 address, so a mapped network is one of IPv4.
        {"::ffff:10.0.0.0/104", Network(IPv4(10, 0, 0, 0), 8)},
        {"::ffff:192.0.2.7", Network(IPv4(192, 0, 2, 7), 32)},
        {"::ffff:0:0/95", Network(IPv6({0, 0, 0, 0, 0, 0xffff}), 95)},
        {"::1/129", std::nullopt},
        {"::1/0128", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]/128", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"1::2::3", std::nullopt},
        {"2001:db8:::/48", std::nullopt},
    };
    for (const auto& [text, network] : cases) {
        EXPECT_EQ(ParseNetwork(text), network) << "text: \"" << text << "\"";
    }
}

// The rows fill this by position, so the order of the members matters: network, client, then the
// expected answer.
struct MatchCase {
    IpNetwork network;
    IpAddress client;
    bool inside;
};

TEST(InNetwork, ComparesTheLeadingBitsOfTheSameFamilyOnly) {
    // Its first byte, 10, is also the first of the IPv6 client 0a00::1, which must stay outside
    // all the same.
    const IpNetwork tenSlash8{IPv4(10, 0, 0, 0), 8};
    const IpNetwork documentation{IPv6({0x2001, 0x0db8}), 32};
    const MatchCase cases[] = {
        {tenSlash8, IPv4(10, 255, 1, 2), true},
        {tenSlash8, IPv4(11, 0, 0, 0), false},
        {tenSlash8, IPv4(9, 255, 255, 255), false},
        {{IPv4(192, 168, 1, 77), 24}, IPv4(192, 168, 1, 1), true},
        {{IPv4(192, 168, 1, 77), 24}, IPv4(192, 168, 2, 77), false},
        {{IPv4(172, 16, 0, 0), 12}, IPv4(172, 31, 255, 255), true},
        {{IPv4(172, 16, 0, 0), 12}, IPv4(172, 32, 0, 0), false},
        {{IPv4(172, 16, 0, 0), 12}, IPv4(172, 15, 255, 255), false},
        {{IPv4(0, 0, 0, 0), 0}, IPv4(203, 0, 113, 9), true},
        {{IPv4(127, 0, 0, 1), 32}, IPv4(127, 0, 0, 1), true},
        {{IPv4(127, 0, 0, 1), 32}, IPv4(127, 0, 0, 2), false},
        {{IPv4(127, 0, 0, 1), 31}, IPv4(127, 0, 0, 0), true},
        // An IPv4 client on a dual-stack socket is seen as ::ffff:a.b.c.d.
        {tenSlash8, Mapped(10, 1, 2, 3), true},
        {tenSlash8, Mapped(11, 1, 2, 3), false},
        {{IPv4(0, 0, 0, 0), 0}, Mapped(198, 51, 100, 1), true},
        // Bytes that look alike in the other family are another address.
        {tenSlash8, IPv6({0x0a00, 0, 0, 0, 0, 0, 0, 1}), false},
        {documentation, IPv6({0x2001, 0x0db8, 1, 0, 0, 0, 0, 5}), true},
        {documentation, IPv6({0x2001, 0x0db9}), false},
        {documentation, IPv4(0x20, 0x01, 0x0d, 0xb8), false},
        {{IPv6({0, 0, 0, 0, 0, 0, 0, 1}), 128}, IPv6({0, 0, 0, 0, 0, 0, 0, 1}), true},
        {{IPv6({0, 0, 0, 0, 0, 0, 0, 1}), 128}, IPv6({0, 0, 0, 0, 0, 0, 0, 2}), false},
        {{IPv6({}), 0}, IPv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), true},
        {{IPv6({}), 0}, Mapped(10, 1, 2, 3), false},
        {{IPv4(0, 0, 0, 0), 0}, IpAddress{}, false},
        {{IPv4(10, 0, 0, 0), 33}, IPv4(10, 0, 0, 0), false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(EndpointText({c.network.address, 0}) + "/" +
                     std::to_string(c.network.prefixBits) + " and " + EndpointText({c.client, 0}));
        // The client comes first in the call, though the network comes first in a row.
        EXPECT_EQ(InNetwork(c.client, c.network), c.inside);
    }
}

TEST(IsAllowed, ServesEveryClientWithoutNetworksAndOtherwiseOnlyThoseInOne) {
    const std::vector<IpNetwork> none;
    const std::vector<IpNetwork> two = {{IPv4(10, 0, 0, 0), 8}, {IPv4(127, 0, 0, 2), 32}};
    // An empty list means no restriction, not that nobody is served.
    EXPECT_TRUE(IsAllowed(IPv4(203, 0, 113, 9), none));
    EXPECT_TRUE(IsAllowed(IPv4(10, 9, 8, 7), two));
    EXPECT_TRUE(IsAllowed(IPv4(127, 0, 0, 2), two));
    // Let in by the second network, whose 32 bits are compared with the IPv4 address inside the
    // mapped one.
    EXPECT_TRUE(IsAllowed(Mapped(127, 0, 0, 2), two));
    EXPECT_FALSE(IsAllowed(IPv4(127, 0, 0, 1), two));
    // Once there are networks, an address of no family is turned away.
    EXPECT_FALSE(IsAllowed(IpAddress{}, two));
}

// The keys are compared only with each other, so the test does not fix what HostOf returns, just
// which addresses share a result.
TEST(HostOf, CountsAnIPv4AddressWholeInEitherFormAndAnIPv6OneByItsSlash64) {
    struct Case {
        const char* name;
        IpAddress a;
        IpAddress b;
        bool sameHost;
    };
    // The first four groups of an IPv6 address decide. The pair in one /64 differs only in the
    // fifth and eighth groups and is one host; the next pair differs in the fourth and is two.
    const Case cases[] = {
        {"an IPv4 address and its mapped form", IPv4(192, 0, 2, 7), Mapped(192, 0, 2, 7), true},
        {"two IPv4 addresses", IPv4(192, 0, 2, 7), IPv4(192, 0, 2, 8), false},
        {"one /64", IPv6({0x2001, 0x0db8, 0, 1, 0, 0, 0, 5}),
         IPv6({0x2001, 0x0db8, 0, 1, 0xffff, 0, 0, 9}), true},
        {"the next /64", IPv6({0x2001, 0x0db8, 0, 1}), IPv6({0x2001, 0x0db8, 0, 2}), false},
        {"bytes alike in the other family", IPv4(0x20, 0x01, 0x0d, 0xb8), IPv6({0x2001, 0x0db8}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostOf(c.a) == HostOf(c.b), c.sameHost);
    }
}

TEST(EndpointText, WritesIPv4DottedAndIPv6InItsShortestForm) {
    // The longest run of zero groups becomes the double colon: 2001:0:0:1:0:0:0:1 shortens its run
    // of three, not that of two. Of two equally long runs the first is shortened, and a single
    // zero group is written out as 0. Brackets keep the port apart from the colons of an IPv6
    // address. An address of no family gives the word alone, without its port.
    const std::pair<ClientEndpoint, std::string> cases[] = {
        {{IPv4(192, 0, 2, 7), 51234}, "192.0.2.7:51234"},
        {{IPv4(0, 0, 0, 0), 0}, "0.0.0.0:0"},
        {{IPv4(255, 255, 255, 255), 65535}, "255.255.255.255:65535"},
        {{Mapped(192, 0, 2, 7), 51234}, "192.0.2.7:51234"},
        {{IPv6({0x2001, 0x0db8, 0, 0, 0, 0, 0, 7}), 80}, "[2001:db8::7]:80"},
        {{IPv6({0, 0, 0, 0, 0, 0, 0, 1}), 1}, "[::1]:1"},
        {{IPv6({}), 1}, "[::]:1"},
        {{IPv6({0xfe80}), 1}, "[fe80::]:1"},
        {{IPv6({0x2001, 0x0db8, 0, 1, 1, 1, 1, 1}), 1}, "[2001:db8:0:1:1:1:1:1]:1"},
        {{IPv6({0x2001, 0, 0, 1, 0, 0, 0, 1}), 1}, "[2001:0:0:1::1]:1"},
        {{IPv6({0x2001, 0x0db8, 0, 0, 1, 0, 0, 1}), 1}, "[2001:db8::1:0:0:1]:1"},
        {{IpAddress{}, 7}, "unknown"},
    };
    for (const auto& [client, text] : cases) {
        EXPECT_EQ(EndpointText(client), text);
    }
}

}  // namespace
