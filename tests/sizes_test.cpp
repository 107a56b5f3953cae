/*
 * Checks that sizes turn from text into 64-bit numbers and back without loss, and that text which
 * is not wholly a number in that range gives no value at all.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rules/sizes.h"

namespace {

using namespace std::string_literals;

struct SizeCase {
    std::string text;
    // Empty when the text has to be refused, which is not the same as a size of 0.
    std::optional<std::int64_t> size;
};

// The server reads sizes as atoi would, but text that is not all number, or a value atoi cannot
// hold, ends the connection: it is the start of another message that arrived out of step.
TEST(ParseSizeText, TakesOnlyAWholeNumberThatFits) {
    // Blanks may lead but not follow. 18446744073709551626 is 2^64 + 10 and would pass for 10 if
    // the sum wrapped round. The 32-digit 1 shows that the value is limited, not the count of
    // digits.
    const SizeCase cases[] = {
        {"0", 0},
        {"2500", 2500},
        {"-1", -1},
        {"  \t\n42", 42},
        {"+7", 7},
        {"-0", 0},
        {"12abc", std::nullopt},
        {"12 34", std::nullopt},
        {"7 ", std::nullopt},
        {"0012", 12},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" ", std::nullopt},
        {"- 5", std::nullopt},
        {"--5", std::nullopt},
        {"5\0"
         "9"s,
         std::nullopt},
        {"024-fina", std::nullopt},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", 2147483648LL},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551626", std::nullopt},
        {"99999999999999999999999999999999", std::nullopt},
        {"00000000000000000000000000000001", 1},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(ParseSizeText(c.text), c.size) << "text: \"" << c.text << "\"";
    }
}

TEST(SizeText, WritesWhatParseSizeTextReadsBack) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0"},
        {2500, "2500"},
        {-1, "-1"},
        {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& [size, text] : cases) {
        // INT64_MIN has no positive counterpart, so writing it by negating first would overflow.
        EXPECT_EQ(SizeText(size), text);
        EXPECT_EQ(ParseSizeText(text), size);
    }
}

}  // namespace
