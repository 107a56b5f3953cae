#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "sealed/secret_code.h"

namespace {

using namespace std::chrono;

TEST(CodeOf, WritesFiveBitsASymbolInGroupsOfFour) {
    CodeBits zeros{};
    EXPECT_EQ(CodeOf(zeros), "0000-0000-0000-0000-0000-0000-0000");
    CodeBits ones{};
    ones.fill(0xff);
    EXPECT_EQ(CodeOf(ones), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
    // 0x08 0x86 = 00001 00010 00011 0...: the symbols 1, 2, 3, then zeros.
    CodeBits counting{};
    counting[0] = 0x08;
    counting[1] = 0x86;
    EXPECT_EQ(CodeOf(counting).substr(0, 5), "1230-");
}

TEST(NewCode, MakesADifferentCodeEachTimeThatReadsBackAsItself) {
    std::string problem;
    ASSERT_TRUE(crypto::Start(problem)) << problem;
    std::set<std::string> made;
    for (int i = 0; i < 16; ++i) {
        const std::string code = NewCode();
        ASSERT_EQ(code.size(), CodeSymbols + CodeSymbols / CodeGroup - 1) << code;
        std::string plain;
        for (const char c : code) {
            if (c != '-') {
                plain += c;
            }
        }
        EXPECT_EQ(CanonicalCode(code), plain);
        made.insert(code);
    }
    EXPECT_EQ(made.size(), 16U);
}

// A code read out and typed again must come out the same, and anything else must be refused
// rather than taken for a different code.
TEST(CanonicalCode, ForgivesCaseSeparatorsAndLookAlikesOnly) {
    const std::string canonical = "0123456789ABCDEFGHJKMNPQRSTV";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV", canonical},
        {"0123456789abcdefghjkmnpqrstv", canonical},
        {"  0123 4567\t89ab-cdef-ghjk-mnpq-rstv\r\n", canonical},
        // O reads as 0, I and L as 1.
        {"O123-4567-89AB-CDEF-GHJK-MNPQ-RSTV", canonical},
        {"0i23-4567-89AB-CDEF-GHJK-MNPQ-RSTV", canonical},
        {"0L23-4567-89AB-CDEF-GHJK-MNPQ-RSTV", canonical},
        {"WXYZ-WXYZ-WXYZ-WXYZ-WXYZ-WXYZ-WXYZ", "WXYZWXYZWXYZWXYZWXYZWXYZWXYZ"},
        // U is no symbol, nor is any other character.
        {"U123-4567-89AB-CDEF-GHJK-MNPQ-RSTV", std::nullopt},
        {"0123_4567-89AB-CDEF-GHJK-MNPQ-RSTV", std::nullopt},
        {"0123-4567-89AB-CDEF-GHJK-MNPQ-RST\xc3\xa9", std::nullopt},
        // One too few, one too many.
        {"0123-4567-89AB-CDEF-GHJK-MNPQ-RST", std::nullopt},
        {"0123-4567-89AB-CDEF-GHJK-MNPQ-RSTVW", std::nullopt},
        {"", std::nullopt},
        {"correct horse battery staple", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(CanonicalCode(text), expected) << text;
    }
}

TEST(KeyOfCode, DependsOnEverySymbol) {
    std::string problem;
    ASSERT_TRUE(crypto::Start(problem)) << problem;
    const std::string code = "0123456789ABCDEFGHJKMNPQRSTV";
    const crypto::Key key = KeyOfCode(code);
    EXPECT_EQ(KeyOfCode(code), key);
    for (std::size_t at = 0; at < code.size(); ++at) {
        std::string other = code;
        other[at] = other[at] == 'Z' ? 'Y' : 'Z';
        EXPECT_NE(KeyOfCode(other), key) << at;
    }
}

TEST(PauseAfterWrongCodes, IsNoneForOneThenDoublesUpToItsLimit) {
    const std::pair<int, seconds> cases[] = {
        {0, 0s}, {1, 0s}, {2, 1s}, {3, 2s}, {4, 4s}, {11, 512s}, {12, 600s}, {1000, 600s},
    };
    for (const auto& [failures, pause] : cases) {
        EXPECT_EQ(PauseAfterWrongCodes(failures), pause) << failures;
    }
}

TEST(WrongCodes, MakesAnAddressWaitAfterWrongCodesAndForgetsItOnARightOne) {
    const auto start = steady_clock::time_point{} + hours(24);
    const IpAddress guesser = IPv4(192, 0, 2, 7);
    const IpAddress other = IPv4(192, 0, 2, 8);
    WrongCodes codes;
    codes.Failed(guesser, start);
    EXPECT_EQ(codes.PauseLeft(guesser, start), 0ms);
    codes.Failed(guesser, start);
    EXPECT_EQ(codes.PauseLeft(guesser, start), 1000ms);
    EXPECT_EQ(codes.PauseLeft(guesser, start + 400ms), 600ms);
    EXPECT_EQ(codes.PauseLeft(guesser, start + 1s), 0ms);
    EXPECT_EQ(codes.PauseLeft(other, start), 0ms);
    codes.Failed(guesser, start + 1s);
    EXPECT_EQ(codes.PauseLeft(guesser, start + 1s), 2000ms);
    // The same client through a dual-stack socket is the same address.
    IpAddress mapped;
    mapped.family = AddressFamily::IPv6;
    mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
    EXPECT_EQ(codes.PauseLeft(mapped, start + 1s), 2000ms);
    codes.Succeeded(mapped);
    EXPECT_EQ(codes.PauseLeft(guesser, start + 1s), 0ms);
    codes.Failed(guesser, start + 2s);
    EXPECT_EQ(codes.PauseLeft(guesser, start + 2s), 0ms);
}

TEST(WrongCodes, HoldsABoundedNumberOfAddresses) {
    const auto start = steady_clock::time_point{} + hours(24);
    WrongCodes codes;
    const IpAddress first = IPv4(10, 0, 0, 1);
    codes.Failed(first, start);
    codes.Failed(first, start);
    for (std::size_t n = 0; n < WrongCodeAddressLimit; ++n) {
        IpAddress address;
        address.family = AddressFamily::IPv6;
        address.bytes[0] = 0x20;
        address.bytes[14] = static_cast<std::uint8_t>(n >> 8);
        address.bytes[15] = static_cast<std::uint8_t>(n);
        codes.Failed(address, start + 1ms);
    }
    // The oldest address made room for the newer ones.
    EXPECT_EQ(codes.PauseLeft(first, start), 0ms);
}

}  // namespace
