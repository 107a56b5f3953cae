/*
 * Follows a secret code from random bits to text, from typed text back to one canonical form, and
 * from that to a key, then checks how long wrong tries make a client wait. WrongCodes is told the
 * time with each call that needs it, so pauses are checked to the millisecond without sleeping.
 * PauseAfterWrongCodes gives the length of a pause by the number of wrong tries, and PauseLeft
 * what remains of it for one address. Tests that make a code or a key start the crypto library
 * first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
    // Five characters take in the first hyphen. The fourth symbol has its first bit from the
    // second byte and the other four from the third, which is zero.
    EXPECT_EQ(CodeOf(counting).substr(0, 5), "1230-");
}

TEST(NewCode, MakesADifferentCodeEachTimeThatReadsBackAsItself) {
    std::string problem;
    ASSERT_TRUE(crypto::Start(problem)) << problem;
    std::set<std::string> made;
    for (int i = 0; i < 16; ++i) {
        const std::string code = NewCode();
        // One hyphen between groups and none after the last: 28 symbols in groups of 4 make 28 + 7
        // - 1 = 34 characters.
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
    // A set keeps equal codes once, so a repeat would leave fewer than 16.
    EXPECT_EQ(made.size(), 16U);
}

// A code read out and typed again must come out the same, and anything else must be refused
// rather than taken for a different code.
TEST(CanonicalCode, ForgivesCaseSeparatorsAndLookAlikesOnly) {
    const std::string canonical = "0123456789ABCDEFGHJKMNPQRSTV";
    // Length is counted once separators are dropped. The last row has 28 characters, and each of
    // its letters can be read as a symbol, but without the spaces only 25 remain, so it is
    // refused.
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
        // The replacement must differ from the symbol it replaces, or the key would rightly stay
        // the same; hence Y where a Z already stands.
        other[at] = other[at] == 'Z' ? 'Y' : 'Z';
        EXPECT_NE(KeyOfCode(other), key) << at;
    }
}

TEST(PauseAfterWrongCodes, IsNoneForOneThenDoublesUpToItsLimit) {
    // From the second wrong code on the pause is 2^(n-2) seconds: 11 give 2^9 = 512, and 12 would
    // give 1024 but stop at 600. The row of 1000 sees that the doubling does not overflow on the
    // way to the limit.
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
    // The third wrong code starts a new pause from its own time, 2 s long.
    codes.Failed(guesser, start + 1s);
    EXPECT_EQ(codes.PauseLeft(guesser, start + 1s), 2000ms);
    // The same client through a dual-stack socket is the same address.
    IpAddress mapped;
    mapped.family = AddressFamily::IPv6;
    mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
    EXPECT_EQ(codes.PauseLeft(mapped, start + 1s), 2000ms);
    codes.Succeeded(mapped);
    EXPECT_EQ(codes.PauseLeft(guesser, start + 1s), 0ms);
    // Counts as the first again, so it costs nothing; had the earlier three been kept, this would
    // be a fourth and cost 4 s.
    codes.Failed(guesser, start + 2s);
    EXPECT_EQ(codes.PauseLeft(guesser, start + 2s), 0ms);
}

// An address whose first 8 bytes are its /64: byte7 chooses the network and byte15 the host in it.
// IPv6(1, 1) and IPv6(1, 2) therefore share a record, IPv6(2, 1) has another.
IpAddress IPv6(std::uint8_t byte7, std::uint8_t byte15) {
    IpAddress address;
    address.family = AddressFamily::IPv6;
    address.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, byte7, 0, 0, 0, 0, 0, 0, 0, byte15};
    return address;
}

// Steps on one record: each try begins, ends wrong or right, or is left in flight; then the
// pause that the asked address has.
TEST(WrongCodes, CountTriesInFlightAndIPv6AddressesByTheirSlash64) {
    enum class Step { Begin, Fail, Succeed, Withdraw };
    struct Case {
        const char* what;
        std::vector<std::pair<Step, IpAddress>> steps;
        IpAddress asked;
        std::chrono::milliseconds pause;
    };
    const IpAddress four = IPv4(192, 0, 2, 7);
    // A try in flight already counts as wrong, so tries made at once cannot outrun the pause.
    // Failing settles the try that was begun and adds no second one: counted twice, two such tries
    // would be four and pause for 4 s instead of 1 s.
    const Case cases[] = {
        {"two begun at once are two wrong",
         {{Step::Begin, four}, {Step::Begin, four}},
         four,
         1000ms},
        {"begun then failed counts once",
         {{Step::Begin, four}, {Step::Fail, four}, {Step::Begin, four}, {Step::Fail, four}},
         four,
         1000ms},
        {"one failed and one in flight", {{Step::Fail, four}, {Step::Begin, four}}, four, 1000ms},
        {"in flight then right forgets",
         {{Step::Fail, four}, {Step::Begin, four}, {Step::Succeed, four}},
         four,
         0ms},
        {"withdrawn counts none",
         {{Step::Fail, four}, {Step::Begin, four}, {Step::Withdraw, four}},
         four,
         0ms},
        {"the same /64", {{Step::Fail, IPv6(1, 1)}, {Step::Fail, IPv6(1, 2)}}, IPv6(1, 3), 1000ms},
        {"another /64", {{Step::Fail, IPv6(1, 1)}, {Step::Fail, IPv6(1, 2)}}, IPv6(2, 1), 0ms},
    };
    const auto now = steady_clock::time_point{} + hours(24);
    for (const Case& c : cases) {
        WrongCodes codes;
        for (const auto& [step, address] : c.steps) {
            switch (step) {
            case Step::Begin:
                codes.Began(address, now);
                break;
            case Step::Fail:
                codes.Failed(address, now);
                break;
            case Step::Succeed:
                codes.Succeeded(address);
                break;
            case Step::Withdraw:
                codes.Withdrew(address);
                break;
            }
        }
        EXPECT_EQ(codes.PauseLeft(c.asked, now), c.pause) << c.what;
    }
}

// Across all addresses, a minute holds so many wrong tries and no more; right ones take no place.
TEST(WrongCodes, PauseEveryAddressOnceAMinutesWrongTriesAreMade) {
    const auto start = steady_clock::time_point{} + hours(24);
    WrongCodes codes;
    // Leaves one place free in the minute. Each try comes from its own address and stays in
    // flight, half of them at start and half a second later.
    for (std::size_t n = 0; n + 1 < WrongCodesPerMinute; ++n) {
        codes.Began(IPv4(10, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)),
                    start + seconds(static_cast<int>(n % 2)));
    }
    // Takes the last place and gives it back by succeeding.
    codes.Began(IPv4(10, 9, 9, 9), start + 2s);
    codes.Succeeded(IPv4(10, 9, 9, 9));
    EXPECT_EQ(codes.PauseForAll(start + 2s), 0ms);
    codes.Failed(IPv4(10, 9, 9, 8), start + 3s);
    // The minute is full until its oldest tries, made at start, are 60 s old: 57 s from now.
    EXPECT_EQ(codes.PauseForAll(start + 3s), 57000ms);
    EXPECT_EQ(codes.PauseForAll(start + 59s), 1000ms);
    EXPECT_EQ(codes.PauseForAll(start + 60s), 0ms);
    // The pause for all is not part of an address's own, so a caller has to ask for both.
    EXPECT_EQ(codes.PauseLeft(IPv4(10, 9, 9, 7), start + 3s), 0ms);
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
        // Bytes 6 and 7 lie within the /64, so each address gets a record of its own; varied in
        // the last 8 bytes, they would all share one and push nothing out.
        address.bytes[6] = static_cast<std::uint8_t>(n >> 8);
        address.bytes[7] = static_cast<std::uint8_t>(n);
        codes.Failed(address, start + 1ms);
    }
    // The oldest address made room for the newer ones.
    EXPECT_EQ(codes.PauseLeft(first, start), 0ms);
}

}  // namespace
