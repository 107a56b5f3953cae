/*
 * Reads address text strictly, turns it into bytes in network order, and matches clients against
 * networks. Text is validated before it is converted: ParseNetwork asks ClassifyAddress first and
 * IPv6Bytes asks IsIPv6Address, so the number conversions after them need no error handling.
 * Matching, host keys and log text take an address through Unmapped first, so an IPv4 client
 * counts as the same one whether or not it arrives in mapped form. The functions share no state
 * between calls.
 */
#include "rules/addresses.h"

#include <algorithm>
#include <cstdio>

namespace {

// Compared by range, not with isalpha, so that the answer does not hang on the locale or on the
// sign of char.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
    return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The parts of text between its separators, empty ones included.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    // One more part than there are separators: "1..2" gives "1", "" and "2", and an empty text
    // gives one empty part. The parts are views into text, which must outlive them.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// A number from 0 to 255 in decimal, without leading zeros.
bool IsOctet(std::string_view part) {
    // The order matters: length and digits are settled before std::stoi runs, so it can neither
    // throw nor overflow. "256" gets as far as the last test and fails there; "01" fails at its
    // leading zero.
    return !part.empty() && part.size() <= 3 && (part.size() == 1 || part[0] != '0') &&
           std::all_of(part.begin(), part.end(), IsDecimalDigit) &&
           std::stoi(std::string(part)) <= 255;
}

bool IsDottedDecimal(std::string_view text) {
    const std::vector<std::string_view> parts = Split(text, '.');
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), IsOctet);
}

// How many 16-bit groups a colon-separated run of an IPv6 address stands for, or -1 when it is not
// one. Only the run that ends the address may end in dotted decimal, which stands for two groups.
int GroupsOf(std::string_view run, bool endsAddress) {
    if (run.empty()) {
        // An empty side of "::" is valid and counts nothing: "::1" is 0 groups before and 1 after.
        return 0;
    }
    const std::vector<std::string_view> groups = Split(run, ':');
    int count = 0;
    for (std::size_t index = 0; index < groups.size(); ++index) {
        const std::string_view group = groups[index];
        if (endsAddress && index + 1 == groups.size() &&
            group.find('.') != std::string_view::npos) {
            if (!IsDottedDecimal(group)) {
                return -1;
            }
            count += 2;
        } else if (group.empty() || group.size() > 4 ||
                   !std::all_of(group.begin(), group.end(), IsHexDigit)) {
            // An empty group comes from a single colon at either end of the run: "1:" splits into
            // "1" and "", and is refused.
            return -1;
        } else {
            ++count;
        }
    }
    return count;
}

// Interface names and numbers; never a blank, a separator or a bracket.
bool IsZoneCharacter(char c) {
    return IsAsciiLetter(c) || IsDecimalDigit(c) || c == '-' || c == '_' || c == '.';
}

// Eight groups, or fewer with the one "::" that stands for at least one group of zeros, as
// inet_pton reads them; then perhaps a zone.
bool IsIPv6Address(std::string_view text) {
    if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        // A second percent sign ends up in the zone, where it is no zone character, so the text is
        // refused.
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), IsZoneCharacter)) {
            return false;
        }
        text = text.substr(0, percent);
    }
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        // Without "::" nothing may be left out, so an empty text, with its 0 groups, fails here
        // too.
        return GroupsOf(text, true) == 8;
    }
    // The search starts one character after the first match, not two, so that ":::" counts as two
    // overlapping gaps and is refused.
    if (text.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    const int before = GroupsOf(text.substr(0, gap), false);
    const int after = GroupsOf(text.substr(gap + 2), true);
    // A total of 7 at most leaves "::" one group or more to stand for. Each side is tested by
    // itself because an invalid one is -1, and 8 + -1 would pass as 7.
    return before >= 0 && after >= 0 && before + after <= 7;
}

bool IsBracketed(std::string_view address) {
    // The size test comes first, since front and back need a character, and it lets
    // UnbracketedAddress take 2 off the length.
    return address.size() >= 2 && address.front() == '[' && address.back() == ']';
}

}  // namespace

AddressForm ClassifyAddress(std::string_view address) {
    if (IsBracketed(address)) {
        return IsIPv6Address(UnbracketedAddress(address)) ? AddressForm::IPv6
                                                          : AddressForm::Unusable;
    }
    if (address.find(':') != std::string_view::npos) {
        return IsIPv6Address(address) ? AddressForm::IPv6 : AddressForm::Unusable;
    }
    // Every dot-separated part in a form that inet_addr reads as a number: decimal, octal or hex.
    auto isNumberPart = [](std::string_view part) {
        if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            part.remove_prefix(2);
            return std::all_of(part.begin(), part.end(), IsHexDigit);
        }
        return !part.empty() && std::all_of(part.begin(), part.end(), IsDecimalDigit);
    };
    const std::vector<std::string_view> parts = Split(address, '.');
    if (std::all_of(parts.begin(), parts.end(), isNumberPart)) {
        return IsDottedDecimal(address) ? AddressForm::DottedDecimal : AddressForm::Unusable;
    }
    // A host name is letters, digits, hyphens, underscores and dots; blanks and the like are
    // never part of one.
    const bool plain = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
        return IsAsciiLetter(c) || IsDecimalDigit(c) || c == '-' || c == '.' || c == '_';
    });
    return plain ? AddressForm::HostName : AddressForm::Unusable;
}

std::string_view UnbracketedAddress(std::string_view address) {
    return IsBracketed(address) ? address.substr(1, address.size() - 2) : address;
}

std::optional<std::array<std::uint8_t, 16>> IPv6Bytes(std::string_view address) {
    // IsIPv6Address accepts a zone, but the 16 bytes have no place for one, so it is refused here
    // and not silently dropped.
    if (address.find_first_of("%[]") != std::string_view::npos || !IsIPv6Address(address)) {
        return std::nullopt;
    }
    // Valid by now: each side of the one "::" is groups, the last perhaps dotted decimal.
    auto groupsOf = [](std::string_view run) {
        std::vector<std::uint16_t> groups;
        if (run.empty()) {
            return groups;
        }
        for (std::string_view group : Split(run, ':')) {
            if (group.find('.') != std::string_view::npos) {
                const std::vector<std::string_view> octets = Split(group, '.');
                for (std::size_t i = 0; i < octets.size(); i += 2) {
                    groups.push_back(
                        static_cast<std::uint16_t>(std::stoi(std::string(octets[i])) << 8 |
                                                   std::stoi(std::string(octets[i + 1]))));
                }
            } else {
                groups.push_back(
                    static_cast<std::uint16_t>(std::stoi(std::string(group), nullptr, 16)));
            }
        }
        return groups;
    };
    const std::size_t gap = address.find("::");
    // Without a gap, substr takes the whole text and this yields all eight groups.
    std::vector<std::uint16_t> groups = groupsOf(address.substr(0, gap));
    if (gap != std::string_view::npos) {
        const std::vector<std::uint16_t> after = groupsOf(address.substr(gap + 2));
        // The zeros of "::" fill the middle: "2001:db8::7" has 2 groups before and 1 after, so the
        // list grows to 7 and the last one makes 8. Both sides together hold at most 7, so this
        // never cuts a group off.
        groups.resize(8 - after.size(), 0);
        groups.insert(groups.end(), after.begin(), after.end());
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return bytes;
}

std::optional<std::array<std::uint8_t, 4>> MappedIPv4(const std::array<std::uint8_t, 16>& address) {
    constexpr std::array<std::uint8_t, 12> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(prefix.begin(), prefix.end(), address.begin())) {
        return std::nullopt;
    }
    return std::array<std::uint8_t, 4>{address[12], address[13], address[14], address[15]};
}

namespace {

constexpr int IPv4Bits = 32;
constexpr int IPv6Bits = 128;
constexpr std::size_t IPv4Bytes = 4;
// The bits of ::ffff:0:0/96, the IPv6 addresses that stand for IPv4 ones.
constexpr int MappedPrefixBits = 96;

// Any family but IPv4 gets 128, None too, so InNetwork rules None out before it asks.
int BitsOf(AddressFamily family) { return family == AddressFamily::IPv4 ? IPv4Bits : IPv6Bits; }

// 0 to most in plain decimal, without leading zeros.
std::optional<int> PrefixBits(std::string_view text, int most) {
    // At most three digits reach std::stoi, so it cannot throw; the comparison with most comes
    // after it. "0" is a valid length, "00" is not.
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
        // Strictly longer, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1. A single zero group stays "0".
        if (length >= 2 && length > runLength) {
            runStart = i;
            runLength = length;
        }
        i += length > 0 ? length : 1;
    }
    std::string text;
    for (int i = 0; i < Groups; ++i) {
        if (i == runStart) {
            text += "::";
            // The loop's own step adds the last one, which lands on the group after the run.
            i += runLength - 1;
            continue;
        }
        // No colon at the start, nor after "::", which already ends in one.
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

// The other 12 bytes keep their zeros from IpAddress; the comparison covers all 16, so two equal
// IPv4 addresses must agree there as well.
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
    const std::string_view address = text.substr(0, slash);
    IpNetwork network;
    const AddressForm form = ClassifyAddress(address);
    // ClassifyAddress has found four numbers up to 255, so the conversions below cannot throw and
    // each fits its byte.
    if (form == AddressForm::DottedDecimal) {
        network.address.family = AddressFamily::IPv4;
        std::size_t start = 0;
        for (std::size_t octet = 0; octet < IPv4Bytes; ++octet) {
            // For the last octet dot is npos; the count is then larger than what is left, and
            // substr stops at the end of the text.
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
    // The full length is both the default without a slash and the limit for the bits after one.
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
    // This return must come before the masked comparison: at 128 bits wholeBytes is 16, one past
    // the last byte.
    if (restBits == 0) {
        return true;
    }
    // For a /20 two whole bytes have matched and 4 bits remain, so the mask is 0xf0. Masking both
    // sides ignores any host bits in the network's own address.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - restBits));
    return (address.bytes[wholeBytes] & mask) == (network.address.bytes[wholeBytes] & mask);
}

bool IsAllowed(const IpAddress& client, const std::vector<IpNetwork>& allowed) {
    // Once a network is given, a client of family None is refused, since InNetwork never matches
    // it.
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
        // The brackets keep the colons of the address apart from the one before the port.
        return "[" + IPv6Text(address.bytes) + "]:" + port;
    case AddressFamily::None:
        break;
    }
    return "unknown";
}

HostKey HostOf(const IpAddress& address) {
    const IpAddress plain = Unmapped(address);
    HostKey key{};
    // The family keeps an IPv4 address apart from an IPv6 one that begins with the same bytes.
    key[0] = static_cast<std::uint8_t>(plain.family);
    // 2001:db8::1 and 2001:db8::2 share their first 8 bytes and so one key; the rest of the key
    // stays zero.
    const std::size_t kept = plain.family == AddressFamily::IPv6 ? 8 : plain.bytes.size();
    std::copy(plain.bytes.begin(), plain.bytes.begin() + static_cast<std::ptrdiff_t>(kept),
              key.begin() + 1);
    return key;
}
