// What scripts read: the class of each ending in the exit status, and JSON lines that stay valid
// whatever bytes a name holds.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "rules/exit_status.h"
#include "rules/json_line.h"

namespace {

TEST(ExitStatusFor, PutsEachEndingInItsClass) {
    const std::pair<ExchangeOutcome, int> cases[] = {
        {ExchangeOutcome::Done, ExitSuccess},
        {ExchangeOutcome::ReadFailed, ExitSomeNotStored},
        {ExchangeOutcome::FileChanged, ExitSomeNotStored},
        {ExchangeOutcome::HashMismatch, ExitSomeNotStored},
        {ExchangeOutcome::NoRoom, ExitSomeNotStored},
        {ExchangeOutcome::NoSecret, ExitRefused},
        {ExchangeOutcome::WrongSecret, ExitRefused},
        {ExchangeOutcome::SecretPaused, ExitRefused},
        {ExchangeOutcome::Unsealed, ExitRefused},
        {ExchangeOutcome::Refused, ExitRefused},
        {ExchangeOutcome::PeerClosed, ExitFault},
        {ExchangeOutcome::ConnectionFailed, ExitFault},
        {ExchangeOutcome::TimedOut, ExitFault},
        {ExchangeOutcome::OutOfStep, ExitFault},
        {ExchangeOutcome::Forged, ExitFault},
        {ExchangeOutcome::NotFerry, ExitFault},
    };
    for (const auto& [outcome, status] : cases) {
        EXPECT_EQ(ExitStatusFor(outcome), status) << static_cast<int>(outcome);
    }
    // The two that scripts and shells have always read stay where they were.
    EXPECT_EQ(ExitSuccess, 0);
    EXPECT_EQ(ExitUsage, 2);
}

// A server with --once exits with its client's ending: what ended the connection, or else whether
// a file of it was not stored.
TEST(ExitStatusFor, TellsAClientsEndingByWhatEndedItFirstAndThenByItsFiles) {
    const std::pair<ClientEnding, int> cases[] = {
        {{ExchangeOutcome::Done, false}, ExitSuccess},
        {{ExchangeOutcome::Done, true}, ExitSomeNotStored},
        {{ExchangeOutcome::UnusableName, false}, ExitSomeNotStored},
        {{ExchangeOutcome::WrongSecret, false}, ExitRefused},
        {{ExchangeOutcome::NoSecret, false}, ExitRefused},
        {{ExchangeOutcome::PeerClosed, false}, ExitFault},
        // A file refused and then a connection broken: the break is what a script must see.
        {{ExchangeOutcome::ConnectionFailed, true}, ExitFault},
    };
    for (const auto& [ending, status] : cases) {
        EXPECT_EQ(ExitStatusFor(ending), status)
            << static_cast<int>(ending.outcome)
            << (ending.someNotStored ? ", some not stored" : "");
    }
}

TEST(JsonString, EscapesWhatJsonMustAndKeepsValidUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", R"("plain.txt")"},
        {"a \"b\" \\ c", R"("a \"b\" \\ c")"},
        {"line\nbreak\ttab\rret", R"("line\nbreak\ttab\rret")"},
        {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
        {"\x7f", R"("\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
        // Latin-1, a cut sequence, an overlong slash and a surrogate: none is UTF-8.
        {"caf\xe9", R"("caf\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& [text, json] : cases) {
        EXPECT_EQ(JsonString(text), json);
    }
}

TEST(JsonLine, IsOneObjectOnOneLineWithItsKeysInOrder) {
    const std::string line = JsonLine()
                                 .Text("path", "a/b\nc")
                                 .Number("size", -1)
                                 .Seconds("seconds", 0.12345)
                                 .Flag("resumed", false)
                                 .OptionalText("hash", std::nullopt)
                                 .OptionalText("reason", std::string("full"))
                                 .Finished();
    EXPECT_EQ(line, R"({"path":"a/b\nc","size":-1,"seconds":0.123,"resumed":false,"hash":null,)"
                    R"("reason":"full"})"
                    "\n");
}

// A hash reads as xxhsum prints it, so that a script can compare the two.
TEST(JsonLine, GivesAHashInLowerCaseHexOrNull) {
    const std::array<std::uint8_t, 16> hash{0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xab, 0xcd,
                                            0xef, 0xf0, 0xff, 0x99, 0x5a, 0xa5, 0x3c, 0xc3};
    EXPECT_EQ(JsonLine().Hash("hash", hash).Hash("none", std::nullopt).Finished(),
              R"({"hash":"00010a107f80abcdeff0ff995aa53cc3","none":null})"
              "\n");
}

}  // namespace
