#include "transfer/rules.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <vector>

#include "transfer/protocol.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The white space that atoi skips in the C locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Device names that Windows resolves in every directory, with or without an extension.
constexpr std::string_view DeviceNames[] = {"CON", "PRN", "AUX", "NUL"};
// These take one digit from 1 to 9 after them.
constexpr std::string_view NumberedDeviceNames[] = {"COM", "LPT"};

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
    const bool numbered = stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9';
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

std::optional<std::string> StoredName(std::string_view nameField, FileNameRules rules) {
    if (nameField.size() >= static_cast<std::size_t>(TextLimit)) {
        return std::nullopt;
    }
    // The zeros already in the field end the name, wherever the first one is.
    std::string_view name = nameField.substr(0, nameField.find('\0'));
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
    // Magnitudes are gathered in 64 bits and checked after every digit, so no digit count
    // overflows.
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

AddressForm ClassifyAddress(std::string_view address) {
    // Every dot-separated part in a form that inet_addr reads as a number: decimal, octal or hex.
    auto isNumberPart = [](std::string_view part) {
        if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            part.remove_prefix(2);
            return std::all_of(part.begin(), part.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
        }
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto isOctet = [](std::string_view part) {
        return !part.empty() && part.size() <= 3 && (part.size() == 1 || part[0] != '0') &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               std::stoi(std::string(part)) <= 255;
    };
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = address.find('.', start);
        parts.push_back(address.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (std::all_of(parts.begin(), parts.end(), isNumberPart)) {
        return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), isOctet)
                   ? AddressForm::DottedDecimal
                   : AddressForm::Unusable;
    }
    // A host name is letters, digits, hyphens, underscores and dots; blanks and the like are
    // never part of one.
    const bool plain = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
    return plain ? AddressForm::HostName : AddressForm::Unusable;
}
