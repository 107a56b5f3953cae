// One JSON object on one line, for scripts that read what happened: keys in the order added.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class JsonLine {
public:
    // Text as a JSON string: quotes, backslashes and controls escaped. A byte that is not part of
    // valid UTF-8 (a file name in another encoding) becomes U+FFFD, so the line stays valid JSON.
    JsonLine& Text(std::string_view key, std::string_view value);
    JsonLine& Number(std::string_view key, std::int64_t value);
    JsonLine& Seconds(std::string_view key, double seconds);
    JsonLine& Flag(std::string_view key, bool value);
    // null when there is none.
    JsonLine& OptionalText(std::string_view key, const std::optional<std::string>& value);
    // A 128-bit hash in 32 lower-case hexadecimal digits, as xxhsum prints it; null when there is
    // none.
    JsonLine& Hash(std::string_view key, const std::optional<std::array<std::uint8_t, 16>>& hash);
    // The whole object and its newline.
    std::string Finished() const { return "{" + body + "}\n"; }

private:
    void Key(std::string_view key);
    std::string body;
};

// The string's JSON form, quotes included.
std::string JsonString(std::string_view text);
