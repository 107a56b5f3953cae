/*
 * Turns a running server's raw values into decisions and text, keeping no state between calls.
 * Addresses go through Unmapped before they are compared or written, so that ParseNetwork,
 * InNetwork and EndpointText agree on what counts as IPv4. The functions that make working names
 * share prefix, suffixes and digit count with those that recognise them, so both sides must change
 * together. LoggedName and ShownText both rest on Escaped, which takes one UTF-8 sequence at a
 * time and copies or escapes it.
 */
#include "rules/server_rules.h"

#include <algorithm>
#include <cstdio>

#include "rules/rules.h"

namespace {

constexpr int IPv4Bits = 32;
constexpr int IPv6Bits = 128;
constexpr std::size_t IPv4Bytes = 4;
// The bits of ::ffff:0:0/96, the IPv6 addresses that stand for IPv4 ones.
constexpr int MappedPrefixBits = 96;

constexpr std::string_view TemporaryPrefix = ".ferry-";
constexpr std::string_view TemporarySuffix = ".part";
constexpr std::string_view ProbeSuffix = ".probe";

// Anything but IPv4 counts as 128 bits, None included, so InNetwork rules out None before it asks.
int BitsOf(AddressFamily family) { return family == AddressFamily::IPv4 ? IPv4Bits : IPv6Bits; }

constexpr std::size_t RandomDigits = 16;

std::string SixteenHexDigits(std::uint64_t number) {
    // One byte more than the digits, for the terminating null. The zero padding keeps the width
    // fixed, which IsWorkingName relies on: 42 becomes "000000000000002a".
    char digits[RandomDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
    return digits;
}

// 0 to most in plain decimal, without leading zeros.
std::optional<int> PrefixBits(std::string_view text, int most) {
    // These checks come before std::stoi so that it can neither throw nor overflow. "0" passes and
    // "08" does not; "129" passes here but fails against most.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int bits = std::stoi(std::string(text));
    return bits <= most ? std::optional<int>(bits) : std::nullopt;
}

std::string IPv6Text(const std::array<std::uint8_t, 16>& bytes) {
    constexpr int Groups = 8;
    std::array<unsigned, Groups> group{};
    for (std::size_t i = 0; i < group.size(); ++i) {
        group[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    }
    // The longest run of two or more zero groups, the first of equals, becomes "::".
    int runStart = -1;
    int runLength = 0;
    for (int i = 0; i < Groups;) {
        int length = 0;
        while (i + length < Groups && group[i + length] == 0) {
            ++length;
        }
        // A lone zero group stays "0", and the strict comparison keeps the earlier of two equal
        // runs.
        if (length >= 2 && length > runLength) {
            runStart = i;
            runLength = length;
        }
        // Steps over the whole run just measured, or over one non-zero group; a step of 0 would
        // never end the loop.
        i += length > 0 ? length : 1;
    }
    std::string text;
    for (int i = 0; i < Groups; ++i) {
        if (i == runStart) {
            text += "::";
            // The loop's own increment adds the last step. In 2001:db8::7 the run starts at group
            // 2 and is 5 long, so i becomes 6 here and 7 at the next round.
            i += runLength - 1;
            continue;
        }
        // After "::" no further colon is due.
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", group[i]);
        text += hex;
    }
    return text;
}

}  // namespace

// Bytes 4 to 15 stay zero, which matters because the comparison of addresses covers all 16.
IpAddress IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.family = AddressFamily::IPv4;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

IpAddress Unmapped(const IpAddress& address) {
    if (address.family != AddressFamily::IPv6) {
        return address;
    }
    const std::optional<std::array<std::uint8_t, 4>> ipv4 = MappedIPv4(address.bytes);
    return ipv4 ? IPv4((*ipv4)[0], (*ipv4)[1], (*ipv4)[2], (*ipv4)[3]) : address;
}

std::optional<IpNetwork> ParseNetwork(std::string_view text) {
    const std::size_t slash = text.find('/');
    // Without a slash, find gives npos and substr takes the whole text.
    const std::string_view address = text.substr(0, slash);
    IpNetwork network;
    const AddressForm form = ClassifyAddress(address);
    if (form == AddressForm::DottedDecimal) {
        network.address.family = AddressFamily::IPv4;
        std::size_t start = 0;
        for (std::size_t octet = 0; octet < IPv4Bytes; ++octet) {
            // For the last octet dot is npos, and substr cuts the oversized count at the end of
            // the address. The conversion relies on ClassifyAddress having accepted the form.
            const std::size_t dot = address.find('.', start);
            network.address.bytes[octet] = static_cast<std::uint8_t>(
                std::stoi(std::string(address.substr(start, dot - start))));
            start = dot + 1;
        }
    } else if (std::optional<std::array<std::uint8_t, 16>> bytes = IPv6Bytes(address)) {
        network.address.family = AddressFamily::IPv6;
        network.address.bytes = *bytes;
    } else {
        return std::nullopt;
    }
    // The full length of the family is both the default and the most that PrefixBits accepts.
    network.prefixBits = BitsOf(network.address.family);
    if (slash != std::string_view::npos) {
        std::optional<int> bits = PrefixBits(text.substr(slash + 1), network.prefixBits);
        if (!bits) {
            return std::nullopt;
        }
        network.prefixBits = *bits;
    }
    // Clients of IPv4 are matched by their IPv4 address, so a mapped network is one of IPv4.
    if (network.prefixBits >= MappedPrefixBits && Unmapped(network.address) != network.address) {
        network.address = Unmapped(network.address);
        network.prefixBits -= MappedPrefixBits;
    }
    return network;
}

bool InNetwork(const IpAddress& client, const IpNetwork& network) {
    const IpAddress address = Unmapped(client);
    // A client without an address is in no network, even one of 0 bits. The range check keeps the
    // byte comparisons below inside the array for networks that were not built by ParseNetwork.
    if (address.family == AddressFamily::None || address.family != network.address.family ||
        network.prefixBits < 0 || network.prefixBits > BitsOf(address.family)) {
        return false;
    }
    const auto wholeBytes = static_cast<std::size_t>(network.prefixBits / 8);
    if (!std::equal(address.bytes.begin(), address.bytes.begin() + wholeBytes,
                    network.address.bytes.begin())) {
        return false;
    }
    const int restBits = network.prefixBits % 8;
    // Returning here also keeps a /128 from reading byte 16, one past the end.
    if (restBits == 0) {
        return true;
    }
    // For a /20, two whole bytes are compared and 4 bits remain: 0xff << 4 is 0xff0, cut to 0xf0.
    // Masking both sides is what ignores the network's own bits after the prefix.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - restBits));
    return (address.bytes[wholeBytes] & mask) == (network.address.bytes[wholeBytes] & mask);
}

bool IsAllowed(const IpAddress& client, const std::vector<IpNetwork>& allowed) {
    // The test for an empty list is needed because any_of over nothing is false, which would shut
    // out every client.
    return allowed.empty() || std::any_of(allowed.begin(), allowed.end(),
                                          [&](const IpNetwork& n) { return InNetwork(client, n); });
}

std::string EndpointText(const ClientEndpoint& client) {
    const IpAddress address = Unmapped(client.address);
    const std::string port = std::to_string(client.port);
    switch (address.family) {
    case AddressFamily::IPv4: {
        const auto& b = address.bytes;
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
               "." + std::to_string(b[3]) + ":" + port;
    }
    case AddressFamily::IPv6:
        // The brackets keep the port apart from the colons of the address.
        return "[" + IPv6Text(address.bytes) + "]:" + port;
    case AddressFamily::None:
        break;
    }
    return "unknown";
}

std::string KeptName(std::string_view name, int number) {
    if (number == 0) {
        return std::string(name);
    }
    std::size_t dot = name.rfind('.');
    // Without a usable extension the number goes at the end, since the second substr is then
    // empty. Only the last dot counts: "archive.tar.gz" becomes "archive.tar (1).gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        dot = name.size();
    }
    return std::string(name.substr(0, dot)) + " (" + std::to_string(number) + ")" +
           std::string(name.substr(dot));
}

std::string TemporaryFileName(std::uint64_t random) {
    return std::string(TemporaryPrefix) + SixteenHexDigits(random) + std::string(TemporarySuffix);
}

namespace {

// Whether the name is the prefix, exactly so many lower-case hexadecimal digits and the suffix.
bool IsWorkingName(std::string_view name, std::size_t digitCount) {
    // The exact length comes first, so prefix and suffix cannot overlap and digits is just what
    // lies between them. It also keeps the two kinds apart: 28 characters for a temporary name, 44
    // for a partial one.
    if (name.size() != TemporaryPrefix.size() + digitCount + TemporarySuffix.size() ||
        !name.starts_with(TemporaryPrefix) || !name.ends_with(TemporarySuffix)) {
        return false;
    }
    const std::string_view digits = name.substr(TemporaryPrefix.size(), digitCount);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool IsTemporaryFileName(std::string_view name) { return IsWorkingName(name, RandomDigits); }

std::string PartialFileName(const std::array<std::uint8_t, 16>& identity) {
    std::string name(TemporaryPrefix);
    for (const std::uint8_t byte : identity) {
        // The high half of the byte goes first, and a small byte keeps its zero: 0x0a gives "0a".
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 0xF];
    }
    return name + std::string(TemporarySuffix);
}

bool IsPartialFileName(std::string_view name) { return IsWorkingName(name, 2 * RandomDigits); }

std::string ProbeFileName(std::uint64_t random) {
    return std::string(TemporaryPrefix) + SixteenHexDigits(random) + std::string(ProbeSuffix);
}

// Looser on purpose than IsWorkingName: neither the digits nor their count is checked, so
// ".FERRY-x.Part" is also the server's own. Only ASCII letters are folded, whatever the locale.
bool IsServersOwnName(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const std::string_view folded(lower);
    return folded.starts_with(TemporaryPrefix) &&
           (folded.ends_with(TemporarySuffix) || folded.ends_with(ProbeSuffix));
}

std::string UtcTimeText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so that the time of day is never negative:
    // half a second before the epoch is 23:59:59 of the day before.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of text, or 0: no overlong forms, no
// surrogates, nothing past U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text, char32_t& character) {
    // The text must not be empty; the loop in Escaped sees to that. The character means something
    // only when the result is not 0.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        character = lead;
        return 1;
    }
    // 0xc0 and 0xc1 could begin only overlong forms, and 0x80 to 0xbf only continue a sequence. In
    // each branch least is the smallest character that needs that many bytes.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        least = 0x80;
        character = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        least = 0x800;
        character = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        least = 0x10000;
        character = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        // Each further byte adds six bits: e2 80 ae goes from 0x2 to 0x80 to 0x202e, one of the
        // characters that IsFormatCharacter finds.
        character = character << 6 | (next & 0x3f);
    }
    const bool surrogate = character >= 0xd800 && character <= 0xdfff;
    // For example, e0 80 80 decodes to 0, below its least of 0x800, and is refused as overlong.
    return character < least || surrogate || character > 0x10ffff ? 0 : length;
}

// Characters that reorder or hide the text around them on a terminal or in a viewer, so that a
// line would read otherwise than it is: the bidirectional embeddings, overrides and isolates, the
// line and paragraph separators, and the byte order mark.
bool IsFormatCharacter(char32_t character) {
    return (character >= 0x202a && character <= 0x202e) ||
           (character >= 0x2066 && character <= 0x2069) || character == 0x2028 ||
           character == 0x2029 || character == 0xfeff;
}

}  // namespace

namespace {

// Text as a terminal or journal may show it: C0 and C1 controls, DEL, format characters and bytes
// that are no UTF-8 as "\xHH", so that it can end no line, steer no terminal and read no otherwise
// than it is; with quoted, backslashes and double quotes escaped too.
std::string Escaped(std::string_view text, bool quoted) {
    std::string shown;
    auto escape = [&shown](std::string_view bytes) {
        for (char c : bytes) {
            // Backslash, x, two digits and the null. The cast to unsigned char below keeps a
            // negative char from widening to eight digits.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            shown += hex;
        }
    };
    while (!text.empty()) {
        char32_t character = 0;
        const std::size_t length = Utf8SequenceLength(text, character);
        if (length == 0) {
            // Only one byte is given up, so that good text right after a bad byte is still read:
            // ff 41 shows as "\xffA".
            escape(text.substr(0, 1));
            text.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = text.substr(0, length);
        if (quoted && (character == '\\' || character == '"')) {
            // Escaped, so that only the closing quote ends the name.
            shown += '\\';
            shown += static_cast<char>(character);
        } else if (character < 0x20 || (character >= 0x7f && character <= 0x9f) ||
                   IsFormatCharacter(character)) {
            // The bytes of the sequence are escaped, not its code point: U+0085 shows as
            // "\xc2\x85".
            escape(sequence);
        } else {
            shown += sequence;
        }
        text.remove_prefix(length);
    }
    return shown;
}

}  // namespace

std::string LoggedName(std::string_view name) { return '"' + Escaped(name, true) + '"'; }

std::string ShownText(std::string_view text) { return Escaped(text, false); }
