#include "transfer/rules.h"

#include <charconv>
#include <limits>

#include "platform/platform.h"
#include "transfer/protocol.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The white space that atoi skips in the C locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::string> StoredName(std::string_view nameField) {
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
    std::string stored(name);
    if (platform::IsReservedFileName(stored.c_str())) {
        return std::nullopt;
    }
    return stored;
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
    std::int64_t magnitude = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        magnitude = magnitude * 10 + (text[position] - '0');
        if (magnitude > limit) {
            return std::nullopt;
        }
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
