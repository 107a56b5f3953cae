// How many columns text takes on a terminal, for lines that must stay short of its last column.
// Header-only and pure, so that the meter's pure line and the console measure alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace columns {

// 2 for the wide characters of the East Asian scripts and for emoji, 1 for any other. Where
// terminals differ, the wider count: a line measured too wide only ends a little early, one
// measured too narrow wraps at every redraw.
constexpr int OfCharacter(char32_t character) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    constexpr Range wide[] = {
        {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23f3},
        {0x25fd, 0x25fe},   {0x2600, 0x27bf},   {0x2b1b, 0x2b1c},   {0x2b50, 0x2b55},
        {0x2e80, 0xa4cf},   {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},
        {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},
        {0x16fe0, 0x18aff}, {0x1b000, 0x1b2ff}, {0x1f000, 0x1faff}, {0x20000, 0x3fffd},
    };
    const bool isWide = std::any_of(std::begin(wide), std::end(wide), [character](Range range) {
        return character >= range.first && character <= range.last;
    });
    return isWide ? 2 : 1;
}

// One character of UTF-8 text: its bytes and its columns.
struct Character {
    std::size_t length = 0;
    int columns = 0;
};

// The character that non-empty text starts with. A byte that starts no whole sequence stands
// alone, a column wide: a terminal shows it as one replacement character.
constexpr Character First(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    char32_t character = lead;
    if (lead >= 0xc0 && lead < 0xe0) {
        length = 2;
        character = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead < 0xf0) {
        length = 3;
        character = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead < 0xf8) {
        length = 4;
        character = lead & 0x07U;
    }
    if (length == 1 || text.size() < length) {
        return {1, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0U) != 0x80U) {
            return {1, 1};
        }
        character = character << 6U | (next & 0x3fU);
    }
    return {length, OfCharacter(character)};
}

// The columns of UTF-8 text without control characters.
constexpr int OfText(std::string_view text) {
    int total = 0;
    while (!text.empty()) {
        const Character character = First(text);
        total += character.columns;
        text.remove_prefix(character.length);
    }
    return total;
}

}  // namespace columns
