#include "transfer/rules.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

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

std::optional<std::int32_t> ParseSizeText(std::string_view text) {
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
    const std::int64_t limit =
        negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                 : std::numeric_limits<std::int32_t>::max();
    const std::size_t firstDigit = position;
    std::int64_t magnitude = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        magnitude = magnitude * 10 + (text[position] - '0');
        if (magnitude > limit) {
            return std::nullopt;
        }
    }
    // Anything but digits after the sign is the start of another message that arrived with this
    // one: the two ends are out of step.
    if (position == firstDigit || position != text.size()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::string SizeText(std::int32_t size) {
    char text[12];
    auto [end, error] = std::to_chars(text, text + sizeof text, size);
    (void)error;  // twelve bytes hold every 32-bit value with its sign
    return std::string(text, end);
}

int ChunkLength(std::int32_t remaining) { return remaining < ChunkSize ? remaining : ChunkSize; }
