#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "rules/addresses.h"
#include "rules/log_text.h"
#include "rules/working_names.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono;

IpAddress IPv6(std::initializer_list<std::uint16_t> groups) {
    IpAddress address;
    address.family = AddressFamily::IPv6;
    std::size_t at = 0;
    for (std::uint16_t group : groups) {
        address.bytes[at++] = static_cast<std::uint8_t>(group >> 8);
        address.bytes[at++] = static_cast<std::uint8_t>(group & 0xff);
    }
    return address;
}

IpAddress Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IPv6({0, 0, 0, 0, 0, 0xffff, static_cast<std::uint16_t>(a << 8 | b),
                 static_cast<std::uint16_t>(c << 8 | d)});
}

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

struct MatchCase {
    IpNetwork network;
    IpAddress client;
    bool inside;
};

TEST(InNetwork, ComparesTheLeadingBitsOfTheSameFamilyOnly) {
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
        EXPECT_EQ(InNetwork(c.client, c.network), c.inside);
    }
}

TEST(IsAllowed, ServesEveryClientWithoutNetworksAndOtherwiseOnlyThoseInOne) {
    const std::vector<IpNetwork> none;
    const std::vector<IpNetwork> two = {{IPv4(10, 0, 0, 0), 8}, {IPv4(127, 0, 0, 2), 32}};
    EXPECT_TRUE(IsAllowed(IPv4(203, 0, 113, 9), none));
    EXPECT_TRUE(IsAllowed(IPv4(10, 9, 8, 7), two));
    EXPECT_TRUE(IsAllowed(IPv4(127, 0, 0, 2), two));
    EXPECT_TRUE(IsAllowed(Mapped(127, 0, 0, 2), two));
    EXPECT_FALSE(IsAllowed(IPv4(127, 0, 0, 1), two));
    EXPECT_FALSE(IsAllowed(IpAddress{}, two));
}

TEST(EndpointText, WritesIPv4DottedAndIPv6InItsShortestForm) {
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

// --keep numbers a taken name before its extension, and never changes the name it starts from.
TEST(KeptName, PutsTheNumberBeforeTheExtensionOrAtTheEnd) {
    const std::tuple<std::string, int, std::string> cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report (1).pdf"},
        {"report.pdf", 2, "report (2).pdf"},
        {"README", 1, "README (1)"},
        {"README", 10, "README (10)"},
        {".profile", 1, ".profile (1)"},
        {".config.json", 1, ".config (1).json"},
        {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {"name.", 1, "name. (1)"},
        {"a.b", 12, "a (12).b"},
        {"report (1).pdf", 1, "report (1) (1).pdf"},
        {"two words.txt", 3, "two words (3).txt"},
    };
    for (const auto& [name, number, kept] : cases) {
        EXPECT_EQ(KeptName(name, number), kept) << name << " " << number;
    }
}

// Only names that a server writes may be swept away as leftovers, so that nothing else in the
// directory is ever removed; each is also a name that no client may take.
TEST(TemporaryFileName, IsFerrysOwnAndTheSweepTakesNothingElse) {
    const std::pair<std::uint64_t, std::string> written[] = {
        {0, ".ferry-0000000000000000.part"},
        {0x1234abcd, ".ferry-000000001234abcd.part"},
        {UINT64_MAX, ".ferry-ffffffffffffffff.part"},
    };
    for (const auto& [random, name] : written) {
        EXPECT_EQ(TemporaryFileName(random), name);
        EXPECT_TRUE(IsTemporaryFileName(name)) << name;
        EXPECT_TRUE(IsServersOwnName(name)) << name;
        const std::string probe = ProbeFileName(random);
        EXPECT_EQ(probe, name.substr(0, name.size() - 5) + ".probe");
        EXPECT_FALSE(IsTemporaryFileName(probe)) << probe;
        EXPECT_TRUE(IsServersOwnName(probe)) << probe;
    }
    const std::string others[] = {
        // Names of earlier servers, which held no lock: one of them may still be writing.
        ".ferry-1-1.part",
        ".ferry-4242-17.part",
        // Near misses of the pattern.
        ".ferry-.part",
        ".ferry-000000001234abc.part",
        ".ferry-000000001234abcd0.part",
        ".ferry-000000001234ABCD.part",
        ".ferry-000000001234abcg.part",
        ".ferry-00000000-1234abc.part",
        ".ferry-000000001234abcd.part.bak",
        ".ferry-000000001234abcd.probe",
        "x.ferry-000000001234abcd.part",
        ".Ferry-000000001234abcd.part",
        ".ferry-000000001234abcd.PART",
        ".ferry-000000001234abcd.part\0"s,
        "report.pdf",
    };
    for (const std::string& name : others) {
        EXPECT_FALSE(IsTemporaryFileName(name)) << "name: \"" << name << "\"";
    }
}

// A partial file is the server's own, yet never a temporary file that a sweep takes for a
// leftover of a stopped server.
TEST(PartialFileName, IsTheServersOwnAndNoTemporaryName) {
    std::array<std::uint8_t, 16> identity{};
    for (std::size_t at = 0; at < identity.size(); ++at) {
        identity[at] = static_cast<std::uint8_t>(at * 17);
    }
    const std::string name = PartialFileName(identity);
    EXPECT_EQ(name, ".ferry-00112233445566778899aabbccddeeff.part");
    EXPECT_TRUE(IsPartialFileName(name));
    EXPECT_TRUE(IsServersOwnName(name));
    EXPECT_FALSE(IsTemporaryFileName(name));
    for (const char* other :
         {".ferry-0123456789abcdef.part", ".ferry-00112233445566778899AABBCCDDEEFF.part",
          ".ferry-00112233445566778899aabbccddeef.part", "x.part"}) {
        EXPECT_FALSE(IsPartialFileName(other)) << other;
    }
}

TEST(UtcTimeText, WritesTheSecondInIso8601WithZ) {
    const sys_days day = 2026y / December / 22;
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {day + 6h, "2026-12-22T06:00:00Z"},
        {day + 23h + 59min + 59s + 999ms, "2026-12-22T23:59:59Z"},
        {sys_days{2024y / February / 29} + 12h + 34min + 56s, "2024-02-29T12:34:56Z"},
        {sys_days{2038y / January / 19} + 3h + 14min + 8s, "2038-01-19T03:14:08Z"},
        {system_clock::time_point{} - 1s, "1969-12-31T23:59:59Z"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(UtcTimeText(time), text);
    }
}

// A client may not take a name that the server uses for its own files, in any case.
TEST(IsServersOwnName, TakesTheServersWorkingFilesInAnyCaseAndNothingElse) {
    const std::pair<std::string, bool> cases[] = {
        {".ferry-4242-1.part", true}, {".ferry-1-0.probe", true},     {".FERRY-7-3.PART", true},
        {".Ferry-x.Probe", true},     {".ferry-.part", true},         {".ferry-notes.txt", false},
        {"ferry-1-1.part", false},    {".ferry-1-1.part.txt", false}, {"report.part", false},
    };
    for (const auto& [name, own] : cases) {
        EXPECT_EQ(IsServersOwnName(name), own) << name;
    }
}

// A client chooses the name; in the log it must stay one quoted field of one line, shown as it
// is stored. The table gives what goes between the quotes.
TEST(LoggedName, QuotesTheNameAndEscapesWhatCouldEndForgeOrReorderALine) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"two words.txt", "two words.txt"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"line\nbreak", "line\\x0abreak"},
        {"carriage\rreturn", "carriage\\x0dreturn"},
        {"tab\tname", "tab\\x09name"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\\x0a", "\\\\x0a"},
        // Not UTF-8, or a C1 control: a journal would keep the line as binary data, and a
        // terminal may read the byte as a command.
        {"r\xe9sum\xe9.txt", "r\\xe9sum\\xe9.txt"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b"
         "31m"},
        {"\x9b", "\\x9b"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut\xe6\x97", "cut\\xe6\\x97"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // A name that reads like the rest of a line stays inside its quotes.
        {"x 999 bytes in 0.01 s", "x 999 bytes in 0.01 s"},
        {"a\" 3 bytes in 0.01 s", "a\\\" 3 bytes in 0.01 s"},
        {"\"", "\\\""},
        {"", ""},
        // Bidirectional overrides, embeddings and isolates, the line and paragraph separators and
        // the byte order mark would show the line otherwise than it reads.
        {"evil\xe2\x80\xaetxt.exe", "evil\\xe2\\x80\\xaetxt.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9", "line\\xe2\\x80\\xa8sep\\xe2\\x80\\xa9"},
        {"\xef\xbb\xbf"
         "bom",
         "\\xef\\xbb\\xbfbom"},
        // Their neighbours are ordinary characters.
        {"\xe2\x80\xa9\xe2\x80\xaf", "\\xe2\\x80\\xa9\xe2\x80\xaf"},
        {"\xe2\x80\xa7\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe",
         "\xe2\x80\xa7\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
    };
    for (const auto& [name, logged] : cases) {
        EXPECT_EQ(LoggedName(name), '"' + logged + '"');
    }
}

// A peer's reason reaches the client's terminal: escaped as a logged name is, but with its quotes
// and backslashes as they are, since nothing ends it but the line.
TEST(ShownText, EscapesWhatCouldSteerATerminalAndLeavesQuotesAlone) {
    const std::pair<std::string, std::string> cases[] = {
        {"not enough disk space: a file of 5 bytes", "not enough disk space: a file of 5 bytes"},
        {"say \"no\" \\ back", "say \"no\" \\ back"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"two\nlines", "two\\x0alines"},
        {"r\xe9sum\xe9", "r\\xe9sum\\xe9"},
        {"evil\xe2\x80\xaetxt", "evil\\xe2\\x80\\xaetxt"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(ShownText(text), shown);
    }
}

}  // namespace
