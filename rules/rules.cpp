#include "rules/rules.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <vector>

#include "lockstep/protocol.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The white space that atoi skips in the C locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Device names that Windows resolves in every directory, with or without an extension.
constexpr std::string_view DeviceNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
// These take one digit from 1 to 9 after them, or a superscript one, two or three.
constexpr std::string_view NumberedDeviceNames[] = {"COM", "LPT"};
// The superscript digits in UTF-8, and as the single bytes of code page 1252, in which Windows
// reads a name that is not UTF-8.
constexpr std::string_view SuperscriptDigits[] = {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3",
                                                  "\xb9",     "\xb2",     "\xb3"};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameLetters(std::string_view text, std::string_view upperCase) {
    return text.size() == upperCase.size() &&
           std::equal(text.begin(), text.end(), upperCase.begin(),
                      [](char c, char u) { return Upper(c) == u; });
}

// Whether the name, up to its first dot and without the spaces before it, names a device.
bool IsDeviceName(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    auto isStem = [&](std::string_view device) { return SameLetters(stem, device); };
    if (std::any_of(std::begin(DeviceNames), std::end(DeviceNames), isStem)) {
        return true;
    }
    const std::string_view number = stem.size() > 3 ? stem.substr(3) : std::string_view();
    const bool numbered = (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
                          std::find(std::begin(SuperscriptDigits), std::end(SuperscriptDigits),
                                    number) != std::end(SuperscriptDigits);
    auto isNumbered = [&](std::string_view device) {
        return SameLetters(stem.substr(0, 3), device);
    };
    return numbered &&
           std::any_of(std::begin(NumberedDeviceNames), std::end(NumberedDeviceNames), isNumbered);
}

// Characters no Windows file name may hold; a colon would name an alternate data stream.
bool IsForbiddenOnWindows(char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

}  // namespace

namespace {

std::optional<std::string> StoredComponent(std::string_view name, FileNameRules rules) {
    name = BaseName(name);
    if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') {
        name.remove_prefix(2);
    }
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    if (rules == FileNameRules::Windows && IsReservedOnWindows(name)) {
        return std::nullopt;
    }
    return std::string(name);
}

}  // namespace

std::optional<std::string> StoredName(std::string_view nameField, FileNameRules rules) {
    if (nameField.size() >= static_cast<std::size_t>(TextLimit)) {
        return std::nullopt;
    }
    // The zeros already in the field end the name, wherever the first one is.
    return StoredComponent(nameField.substr(0, nameField.find('\0')), rules);
}

std::optional<std::string> StoredSessionName(std::string_view name, FileNameRules rules) {
    if (name.size() > LongestSessionName || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return StoredComponent(name, rules);
}

std::optional<std::vector<std::string>> StoredPath(std::string_view path, FileNameRules rules) {
    if (path.empty() || path.size() > LongestSessionPath ||
        path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string> components;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(start, slash - start);
        // Each component is stored as it stands: one that the rules would change is refused, and
        // so is a drive prefix anywhere, which a Windows client would have meant as one.
        if (component.size() > LongestSessionName ||
            (component.size() >= 2 && IsAsciiLetter(component[0]) && component[1] == ':') ||
            StoredComponent(component, rules) != component) {
            return std::nullopt;
        }
        components.emplace_back(component);
        if (slash == std::string_view::npos) {
            return components;
        }
        start = slash + 1;
    }
}

std::optional<std::string> SameFileKey(std::string_view name) {
    // Where a Windows server stores the name at all, it stores it as a POSIX server does; the
    // longer names of ferry's own session included.
    std::optional<std::string> stored = StoredSessionName(name, FileNameRules::Posix);
    if (!stored) {
        return std::nullopt;
    }
    return UpperCase(*stored);
}

namespace {

// The upper-case letter of a code point below U+0800, or the code point itself.
unsigned UpperOf(unsigned point) {
    // Where lower and upper case alternate in pairs, which of the two comes first.
    auto pairs = [point](unsigned first, unsigned last, bool upperEven) {
        return point >= first && point <= last && (point % 2 == 0) != upperEven;
    };
    if ((point >= 0xE0 && point <= 0xFE && point != 0xF7) ||
        (point >= 0x3B1 && point <= 0x3CB && point != 0x3C2) ||
        (point >= 0x430 && point <= 0x44F)) {
        return point - 0x20;
    }
    if (point == 0xFF) {
        return 0x178;
    }
    if (point == 0x3C2) {  // the final sigma
        return 0x3A3;
    }
    if (point >= 0x450 && point <= 0x45F) {
        return point - 0x50;
    }
    // Dotless i (U+0131) has no pair of its own.
    if ((pairs(0x100, 0x137, true) && point != 0x131) || pairs(0x139, 0x148, false) ||
        pairs(0x14A, 0x177, true) || pairs(0x179, 0x17E, false) || pairs(0x460, 0x481, true) ||
        pairs(0x48A, 0x4BF, true)) {
        return point - 1;
    }
    return point;
}

}  // namespace

std::string UpperCase(std::string_view name) {
    std::string upper;
    upper.reserve(name.size());
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto byte = static_cast<unsigned char>(name[at]);
        const auto next = at + 1 < name.size() ? static_cast<unsigned char>(name[at + 1]) : 0U;
        // Every letter with a case below U+0800 is one lead byte and one continuation byte.
        if (byte >= 0xC2 && byte <= 0xDF && (next & 0xC0U) == 0x80) {
            const unsigned point = UpperOf((byte & 0x1FU) << 6 | (next & 0x3FU));
            upper += static_cast<char>(0xC0U | point >> 6);
            upper += static_cast<char>(0x80U | (point & 0x3FU));
            ++at;
        } else {
            upper += Upper(name[at]);
        }
    }
    return upper;
}

bool IsReservedOnWindows(std::string_view name) {
    if (std::any_of(name.begin(), name.end(), IsForbiddenOnWindows)) {
        return true;
    }
    // Windows drops trailing dots and spaces, so such a name would land on another file's name.
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        return true;
    }
    return IsDeviceName(name);
}

std::string_view BaseName(std::string_view path) {
    std::size_t position = path.size();
    while (position > 0 && !IsSeparator(path[position - 1])) {
        --position;
    }
    return path.substr(position);
}

std::optional<std::int64_t> ParseSizeText(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size() && IsBlank(text[position])) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    // The magnitude is gathered in unsigned 64 bits and checked before every digit, so that no
    // digit count overflows; the most negative value has one more than the largest.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    const std::size_t firstDigit = position;
    std::uint64_t magnitude = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        const auto digit = static_cast<std::uint64_t>(text[position] - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    // Anything but digits after the sign is the start of another message that arrived with this
    // one: the two ends are out of step.
    if (position == firstDigit || position != text.size()) {
        return std::nullopt;
    }
    if (negative) {
        // Negated in unsigned arithmetic, where the most negative value has its magnitude.
        return static_cast<std::int64_t>(~magnitude + 1);
    }
    return static_cast<std::int64_t>(magnitude);
}

std::string SizeText(std::int64_t size) {
    char text[21];
    auto [end, error] = std::to_chars(text, text + sizeof text, size);
    (void)error;  // 21 bytes hold every 64-bit value with its sign
    return std::string(text, end);
}

namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
    return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The parts of text between its separators, empty ones included.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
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
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), IsZoneCharacter)) {
            return false;
        }
        text = text.substr(0, percent);
    }
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        return GroupsOf(text, true) == 8;
    }
    if (text.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    const int before = GroupsOf(text.substr(0, gap), false);
    const int after = GroupsOf(text.substr(gap + 2), true);
    return before >= 0 && after >= 0 && before + after <= 7;
}

bool IsBracketed(std::string_view address) {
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
    std::vector<std::uint16_t> groups = groupsOf(address.substr(0, gap));
    if (gap != std::string_view::npos) {
        const std::vector<std::uint16_t> after = groupsOf(address.substr(gap + 2));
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
