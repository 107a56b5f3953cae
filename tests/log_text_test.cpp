#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "rules/log_text.h"

namespace {

using namespace std::chrono;

TEST(UtcTimeText, WritesTheSecondInIso8601WithZ) {
    const sys_days day = 2026y / December / 22;
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {day + 6h, "2026-12-22T06:00:00Z"},
        {day + 23h + 59min + 59s + 999ms, "2026-12-22T23:59:59Z"},
        {sys_days{2024y / February / 29} + 12h + 34min + 56s, "2024-02-29T12:34:56Z"},
        {sys_days{2038y / January / 19} + 3h + 14min + 8s, "2038-01-19T03:14:08Z"},
        {system_clock::time_point{} - 1s, "1969-12-31T23:59:59Z"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(UtcTimeText(time), text);
    }
}

// A client chooses the name; in the log it must stay one quoted field of one line, shown as it
// is stored. The table gives what goes between the quotes.
TEST(LoggedName, QuotesTheNameAndEscapesWhatCouldEndForgeOrReorderALine) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"two words.txt", "two words.txt"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"line\nbreak", "line\\x0abreak"},
        {"carriage\rreturn", "carriage\\x0dreturn"},
        {"tab\tname", "tab\\x09name"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\\x0a", "\\\\x0a"},
        // Not UTF-8, or a C1 control: a journal would keep the line as binary data, and a
        // terminal may read the byte as a command.
        {"r\xe9sum\xe9.txt", "r\\xe9sum\\xe9.txt"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b"
         "31m"},
        {"\x9b", "\\x9b"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut\xe6\x97", "cut\\xe6\\x97"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // A name that reads like the rest of a line stays inside its quotes.
        {"x 999 bytes in 0.01 s", "x 999 bytes in 0.01 s"},
        {"a\" 3 bytes in 0.01 s", "a\\\" 3 bytes in 0.01 s"},
        {"\"", "\\\""},
        {"", ""},
        // Bidirectional overrides, embeddings and isolates, the line and paragraph separators and
        // the byte order mark would show the line otherwise than it reads.
        {"evil\xe2\x80\xaetxt.exe", "evil\\xe2\\x80\\xaetxt.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9", "line\\xe2\\x80\\xa8sep\\xe2\\x80\\xa9"},
        {"\xef\xbb\xbf"
         "bom",
         "\\xef\\xbb\\xbfbom"},
        // Their neighbours are ordinary characters.
        {"\xe2\x80\xa9\xe2\x80\xaf", "\\xe2\\x80\\xa9\xe2\x80\xaf"},
        {"\xe2\x80\xa7\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe",
         "\xe2\x80\xa7\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
    };
    for (const auto& [name, logged] : cases) {
        EXPECT_EQ(LoggedName(name), '"' + logged + '"');
    }
}

// A peer's reason reaches the client's terminal: escaped as a logged name is, but with its quotes
// and backslashes as they are, since nothing ends it but the line.
TEST(ShownText, EscapesWhatCouldSteerATerminalAndLeavesQuotesAlone) {
    const std::pair<std::string, std::string> cases[] = {
        {"not enough disk space: a file of 5 bytes", "not enough disk space: a file of 5 bytes"},
        {"say \"no\" \\ back", "say \"no\" \\ back"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"two\nlines", "two\\x0alines"},
        {"r\xe9sum\xe9", "r\\xe9sum\\xe9"},
        {"evil\xe2\x80\xaetxt", "evil\\xe2\\x80\\xaetxt"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(ShownText(text), shown);
    }
}

}  // namespace
