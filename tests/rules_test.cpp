/*
 * Checks the text rules of a transfer against tables of input and expected result: which announced
 * names may be stored, how sizes are read and written, and which addresses count as numeric, as
 * host names or as neither. An empty optional in a table means that the text is refused. The name
 * tests lean on each other: the Windows one cuts each name with BaseName, asks IsReservedOnWindows
 * about that part, and expects StoredName to agree with the answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transfer/rules.h"

namespace {

using namespace std::string_literals;

struct NameCase {
    // A std::string, since a name may hold NUL bytes. Rows with one need the s suffix: without it
    // the text would end at the first NUL, and "\0" would be the same row as "".
    std::string announced;
    std::optional<std::string> stored;
};

// Announced names reach the server from anyone who can connect; nothing may leave the directory.
TEST(StoredName, KeepsOnlyAFinalComponentThatCanBeAFileHere) {
    // Directories and a leading drive go, and the name ends at its first NUL. The longest name
    // taken is 31 bytes, and a NUL counts toward that: 31 letters pass, but the same 31 with a NUL
    // after them are refused. What is left empty, "." or ".." is refused too.
    const NameCase cases[] = {
        {"report.txt", "report.txt"},
        {"..\\..\\evil.txt", "evil.txt"},
        {"../../evil.txt", "evil.txt"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\me\\notes.txt", "notes.txt"},
        {"C:notes.txt", "notes.txt"},
        {"dir/sub\\mixed.bin", "mixed.bin"},
        {"name\0trailing junk"s, "name"},
        {"..hidden", "..hidden"},
        {std::string(31, 'n'), std::string(31, 'n')},
        {std::string(32, 'n'), std::nullopt},
        {std::string(31, 'n') + "\0"s, std::nullopt},
        {"", std::nullopt},
        {"\0"s, std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {"..\\.", std::nullopt},
        {"folder/", std::nullopt},
        {"folder\\", std::nullopt},
        {"C:", std::nullopt},
        {"x\\C:", std::nullopt},
    };
    for (const NameCase& c : cases) {
        // Both rule sets must give the same answer here, so a name that only Windows refuses
        // belongs in the next test.
        for (FileNameRules rules : {FileNameRules::Posix, FileNameRules::Windows}) {
            EXPECT_EQ(StoredName(c.announced, rules), c.stored)
                << "announced: \"" << c.announced << "\"";
        }
    }
}

// A name that Windows reads as a device, a stream or another name must never be created there.
TEST(StoredName, RefusesWhatWindowsWouldReadAsSomethingElseOnlyUnderWindowsRules) {
    // The flag tells whether Windows rules refuse the name. Devices match in any case and with any
    // ending, so "Nul.tar.gz" and "aux .log" are refused, but the part before the dot must be the
    // device exactly: COM1 is one, COM0, COM10 and CONSOLE are not.
    const std::pair<std::string, bool> cases[] = {
        {"CON", true},
        {"con.txt", true},
        {"Nul.tar.gz", true},
        {"aux .log", true},
        {"PRN", true},
        {"COM1", true},
        {"lpt9.doc", true},
        {"dir\\LPT1", true},
        {"file.txt:stream", true},
        {"ends-in-dot.", true},
        {"ends-in-space ", true},
        {"what?", true},
        {"star*", true},
        {"<angle>", true},
        {"pipe|", true},
        {"quote\"", true},
        {"tab\tname", true},
        {"bell\x07", true},
        {"COM10", false},
        {"COM0", false},
        {"LPT", false},
        {"CONSOLE.txt", false},
        {"nul-not.txt", false},
        {".hidden", false},
        {"a.b.c", false},
        {"plain name.txt", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& [name, reserved] : cases) {
        SCOPED_TRACE("name: \"" + name + "\"");
        EXPECT_EQ(IsReservedOnWindows(std::string(BaseName(name))), reserved);
        const std::string stored(BaseName(name));
        EXPECT_EQ(StoredName(name, FileNameRules::Windows),
                  reserved ? std::nullopt : std::optional<std::string>(stored));
        // Posix rules keep even the reserved names unchanged, so a new row must also pass the
        // checks common to both rule sets, such as the length limit.
        EXPECT_EQ(StoredName(name, FileNameRules::Posix), stored);
    }
}

TEST(BaseName, IsThePartAfterTheLastSeparatorOfEitherKind) {
    const std::pair<std::string, std::string> cases[] = {
        {"file.txt", "file.txt"},
        {"C:\\dir\\sub\\file.txt", "file.txt"},
        {"dir/sub/file.txt", "file.txt"},
        {"dir\\sub/file.txt", "file.txt"},
        {"/abs/file", "file"},
        {"dir/", ""},
        {"dir\\", ""},
        {"", ""},
    };
    for (const auto& [path, base] : cases) {
        EXPECT_EQ(BaseName(path), base) << "path: \"" << path << "\"";
    }
}

struct SizeCase {
    std::string text;
    std::optional<std::int64_t> size;
};

// The server reads sizes as atoi would, but text that is not all number, or a value atoi cannot
// hold, ends the connection: it is the start of another message that arrived out of step.
TEST(ParseSizeText, TakesOnlyAWholeNumberThatFits) {
    // White space and one sign may come before the digits, but nothing may follow them. The range
    // is that of int64_t, so 2147483648 is taken. 18446744073709551626 is 2^64 + 10 and would read
    // as 10 if the sum wrapped. The value counts and not the number of digits: 31 zeros and a 1
    // are still 1.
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
    // INT64_MIN is the hard row: its magnitude does not fit in int64_t, so writing or reading it
    // by way of a positive number would overflow.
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
        EXPECT_EQ(SizeText(size), text);
        EXPECT_EQ(ParseSizeText(text), size);
    }
}

struct AddressCase {
    std::string address;
    AddressForm form;
};

// inet_addr reads far more than dotted decimal, and a zero-padded or short address silently means
// another host than the one its reader sees; only four plain decimal numbers count as numeric.
TEST(ClassifyAddress, TakesDottedDecimalAndHostNamesAndRefusesOtherNumericForms) {
    const AddressCase cases[] = {
        {"127.0.0.1", AddressForm::DottedDecimal},
        {"192.0.2.10", AddressForm::DottedDecimal},
        {"0.0.0.0", AddressForm::DottedDecimal},
        {"255.255.255.255", AddressForm::DottedDecimal},
        {"10.0.0.1", AddressForm::DottedDecimal},
        {"localhost", AddressForm::HostName},
        {"files.example.org", AddressForm::HostName},
        {"build-box_2", AddressForm::HostName},
        {"xn--bcher-kva.example", AddressForm::HostName},
        {"1.2.3.4a", AddressForm::HostName},
        {"127.1", AddressForm::Unusable},
        {"127.0.1", AddressForm::Unusable},
        {"0177.0.0.1", AddressForm::Unusable},
        {"0x7f.0.0.1", AddressForm::Unusable},
        {"0X7F.0.0.1", AddressForm::Unusable},
        {"0x7f000001", AddressForm::Unusable},
        {"2130706433", AddressForm::Unusable},
        {"010.0.0.1", AddressForm::Unusable},
        {"127.0.0.01", AddressForm::Unusable},
        {"00.0.0.0", AddressForm::Unusable},
        {"256.0.0.1", AddressForm::Unusable},
        {"1.2.3.256", AddressForm::Unusable},
        {"1000.0.0.1", AddressForm::Unusable},
        {"1.2.3.4.5", AddressForm::Unusable},
        {"127.0.0.1 ", AddressForm::Unusable},
        {" 127.0.0.1", AddressForm::Unusable},
        {"127.0.0.1\n", AddressForm::Unusable},
        {"local host", AddressForm::Unusable},
        {"host\tname", AddressForm::Unusable},
        {"", AddressForm::Unusable},
        {"0x", AddressForm::Unusable},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(ClassifyAddress(c.address), c.form) << "address: \"" << c.address << "\"";
    }
}

}  // namespace
