/*
 * Builds a JSON object as text, one member at a time. Each adder lets Key write the comma and the
 * name, appends its value to body and returns the object, so calls can be chained. The braces are
 * not part of body; Finished puts them around a copy. Keys and text values pass through
 * JsonString, which keeps the output valid whatever bytes come in.
 */
#include "rules/json_line.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at the start of text, or 0 for none: overlong forms,
// surrogates and code points past U+10FFFF are not valid.
std::size_t Utf8SequenceAt(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte at once, so text must not be empty.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The bounds of the second byte, which alone decides the special cases: ED A0 80 would be the
    // surrogate U+D800, and A0 is above the 9F allowed after ED.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t length = Utf8SequenceAt(text.substr(i)); length > 0) {
            out.append(text.substr(i, length));
            // The whole sequence is copied, so the single step at the end of the loop must be
            // skipped.
            i += length;
            continue;
        } else {
            // Only one byte is consumed, so a cut-off sequence such as E2 82 gives two replacement
            // characters.
            out += "\\ufffd";
        }
        ++i;
    }
    return out + "\"";
}

void JsonLine::Key(std::string_view key) {
    // Every adder writes through here, so an empty body means the first member, which takes no
    // comma.
    if (!body.empty()) {
        body += ',';
    }
    body += JsonString(key);
    body += ':';
}

JsonLine& JsonLine::Text(std::string_view key, std::string_view value) {
    Key(key);
    body += JsonString(value);
    return *this;
}

JsonLine& JsonLine::Number(std::string_view key, std::int64_t value) {
    Key(key);
    body += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Seconds(std::string_view key, double seconds) {
    char text[32];
    // A negative duration is shown as 0.000, and 1.5 as 1.500.
    std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
    Key(key);
    body += text;
    return *this;
}

JsonLine& JsonLine::Flag(std::string_view key, bool value) {
    Key(key);
    body += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::OptionalText(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        return Text(key, *value);
    }
    Key(key);
    body += "null";
    return *this;
}

JsonLine& JsonLine::Hash(std::string_view key,
                         const std::optional<std::array<std::uint8_t, 16>>& hash) {
    if (!hash) {
        return OptionalText(key, std::nullopt);
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : *hash) {
        // High half first, and always two digits: 0x0a gives "0a", so 16 bytes make 32 digits.
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0f];
    }
    return Text(key, text);
}
