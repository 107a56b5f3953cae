#include "rules/log_text.h"

#include <cstdio>

std::string UtcTimeText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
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
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        character = lead;
        return 1;
    }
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
        character = character << 6 | (next & 0x3f);
    }
    const bool surrogate = character >= 0xd800 && character <= 0xdfff;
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
