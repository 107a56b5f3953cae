#include "rules/sizes.h"

#include <charconv>
#include <limits>

namespace {

// The white space that atoi skips in the C locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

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
