/*
 * Checks the rules that turn announced names and paths into stored ones, mostly as tables whose
 * rows pair an input with its expected result and which a loop feeds to the function under test.
 * The rule set is an argument, so Posix and Windows behaviour are both checked on whatever machine
 * runs the tests. An empty optional stands for a refusal throughout. The reserved-name test
 * computes its expectations with BaseName, which has a table of literal results of its own. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rules/names.h"

namespace {

using namespace std::string_literals;

// An empty `stored` means the name is refused, which is different from being stored under an empty
// name.
struct NameCase {
    std::string announced;
    std::optional<std::string> stored;
};

// Announced names reach the server from anyone who can connect; nothing may leave the directory.
TEST(StoredName, KeepsOnlyAFinalComponentThatCanBeAFileHere) {
    // The `s` suffix matters in the rows with a zero: a plain literal would end there and the row
    // would test only the part before it. Length is judged before the cut at the zero: 31 letters
    // plus a zero make 32 bytes and are refused, though the 31 letters alone are accepted, while
    // the 18 bytes of the "name" row are cut to 4.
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
        // Each row must give the same result under both rule sets, so a name such as "CON", which
        // only Windows rules refuse, belongs in the next test's table.
        for (FileNameRules rules : {FileNameRules::Posix, FileNameRules::Windows}) {
            EXPECT_EQ(StoredName(c.announced, rules), c.stored)
                << "announced: \"" << c.announced << "\"";
        }
    }
}

// A name that Windows reads as a device, a stream or another name must never be created there.
TEST(StoredName, RefusesWhatWindowsWouldReadAsSomethingElseOnlyUnderWindowsRules) {
    // True marks a name that Windows rules refuse. A device name is matched without regard to
    // case, up to the first dot and without the spaces before it: "aux .log" counts as "aux". COM
    // and LPT need exactly one digit from 1 to 9 or a superscript one, two or three, so "COM10",
    // "COM0" and "LPT" pass.
    const std::pair<std::string, bool> cases[] = {
        {"CON", true},
        {"con.txt", true},
        {"Nul.tar.gz", true},
        {"aux .log", true},
        {"PRN", true},
        {"COM1", true},
        {"lpt9.doc", true},
        {"dir\\LPT1", true},
        {"CONIN$", true},
        {"conout$.txt", true},
        {"Conin$ .log", true},
        {"COM\xc2\xb9", true},
        {"lpt\xc2\xb2.txt", true},
        {"Com\xc2\xb3.tar.gz", true},
        // Not UTF-8: Windows reads it in its code page, where the byte is the superscript.
        {"COM\xb9", true},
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
        {"CONIN", false},
        {"CONOUT$$", false},
        {"COM\xc2\xb9\xc2\xb9", false},
        {"COM\xe2\x81\xb4", false},
        {"LPT\xc2\xb0", false},
        {"nul-not.txt", false},
        {".hidden", false},
        {"a.b.c", false},
        {"plain name.txt", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& [name, reserved] : cases) {
        SCOPED_TRACE("name: \"" + name + "\"");
        // The check takes a single component, so the directory goes first: "dir\\LPT1" is asked
        // about as "LPT1".
        EXPECT_EQ(IsReservedOnWindows(std::string(BaseName(name))), reserved);
        // The base name serves as the expected result because each row is under 32 bytes and has
        // no drive prefix, leaving StoredName nothing else to change or refuse.
        const std::string stored(BaseName(name));
        // The optional is spelled out because std::nullopt and a plain string have no common type
        // for the conditional.
        EXPECT_EQ(StoredName(name, FileNameRules::Windows),
                  reserved ? std::nullopt : std::optional<std::string>(stored));
        EXPECT_EQ(StoredName(name, FileNameRules::Posix), stored);
    }
}

// Names in ferry's own session come with their length: longer ones are taken, zeros are not
// cut away but refused, and the component rules are those of the lockstep field.
TEST(StoredSessionName, TakesNamesUpToAComponentsLengthAndRefusesZeros) {
    const std::string longest(LongestSessionName, 'n');
    const struct {
        std::string announced;
        std::optional<std::string> stored;
    } cases[] = {
        {"a-name-of-more-than-thirty-one-bytes.txt", "a-name-of-more-than-thirty-one-bytes.txt"},
        {longest, longest},
        {longest + "n", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"dir/sub/file", "file"},
        {"C:x", "x"},
        {"..", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoredSessionName(c.announced, FileNameRules::Posix), c.stored)
            << c.announced.size() << " bytes";
    }
    // The table runs under Posix rules only, so this pair shows that the rule set alone decides on
    // the same name.
    EXPECT_EQ(StoredSessionName("NUL.txt", FileNameRules::Windows), std::nullopt);
    EXPECT_EQ(StoredSessionName("NUL.txt", FileNameRules::Posix), "NUL.txt");
}

// A proposed path is stored component by component exactly as it stands, or refused whole: no
// component may lead out of the server's directory or be changed on the way in.
TEST(StoredPath, TakesRelativePathsAndRefusesAnyThatCouldLeaveTheDirectory) {
    using Components = std::vector<std::string>;
    const std::string component(LongestSessionName, 'c');
    std::string longest;
    // Builds a path of exactly LongestSessionPath bytes. Each turn adds 201 bytes and stops while
    // 1 to 201 remain, so the tail is never empty and the path never ends in a slash. With a limit
    // of 1000, four turns give 804 and the tail is 196. The pieces must also fit
    // LongestSessionName, or the path would be refused for a component instead.
    while (longest.size() + 201 < LongestSessionPath) {
        longest += std::string(200, 'c') + "/";
    }
    longest += std::string(LongestSessionPath - longest.size(), 'c');
    // Unlike StoredName, nothing is stripped here: "C:x" and "a\\b" are refused even under Posix
    // rules, where StoredName would give "x" for the first.
    const struct {
        std::string path;
        std::optional<Components> stored;
    } cases[] = {
        {"photos", Components{"photos"}},
        {"photos/2024/ä b.jpg", Components{"photos", "2024", "ä b.jpg"}},
        {"a/C:b", std::nullopt},
        {"a/NUL.txt", Components{"a", "NUL.txt"}},
        {".hidden/..x/x..", Components{".hidden", "..x", "x.."}},
        {component, Components{component}},
        {longest, Components{}},
        {longest + "/x", std::nullopt},
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/..", std::nullopt},
        {"a//b", std::nullopt},
        {"a/", std::nullopt},
        {"./a", std::nullopt},
        {"a/./b", std::nullopt},
        {"C:x", std::nullopt},
        {"c:/x", std::nullopt},
        {"a\\b", std::nullopt},
        {"..\\x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {component + "c", std::nullopt},
        {"a/" + component + "c", std::nullopt},
    };
    for (const auto& c : cases) {
        // An empty list marks a path that must be accepted but whose components are not compared.
        // It cannot be mistaken for a real result, since an accepted path has at least one
        // component.
        if (c.stored && c.stored->empty()) {
            EXPECT_TRUE(StoredPath(c.path, FileNameRules::Posix)) << c.path.size() << " bytes";
            continue;
        }
        EXPECT_EQ(StoredPath(c.path, FileNameRules::Posix), c.stored)
            << "\"" << c.path.substr(0, 40) << "\", " << c.path.size() << " bytes";
    }
    for (const char* reserved : {"a/NUL.txt", "CON", "a/b:c", "a/b.", "a/b?"}) {
        EXPECT_EQ(StoredPath(reserved, FileNameRules::Windows), std::nullopt) << reserved;
    }
    // An inner space is accepted, so the Windows rules do not simply refuse everything. The
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(StoredPath("a/b c", FileNameRules::Windows), (Components{"a", "b c"}));
}

// Two names with one key would be one file on some server, and the client refuses to send both.
TEST(SameFileKey, IsOneForNamesThatAServerStoresAsOneFile) {
    // A drive prefix is dropped before case is folded, so "a:B.bin" and "b.BIN" meet. "ÿ" and "Ÿ"
    // are not the usual distance apart, and the final "ς" must fold to the same capital as "σ".
    const std::pair<std::string, std::string> same[] = {
        {"C:x", "x"},
        {"c:notes.txt", "D:notes.txt"},
        {"Report.txt", "report.TXT"},
        {"a:B.bin", "b.BIN"},
        {"Ärger.txt", "ärger.txt"},
        {"ÿ", "Ÿ"},
        {"Łódź", "łÓDŹ"},
        {"Σος", "σΟΣ"},
        {"Ёж", "ёЖ"},
    };
    for (const auto& [one, other] : same) {
        SCOPED_TRACE("\"" + one + "\" and \"" + other + "\"");
        // Two refusals would compare equal, so a key must exist before the comparison means
        // anything.
        ASSERT_TRUE(SameFileKey(one));
        EXPECT_EQ(SameFileKey(one), SameFileKey(other));
    }
    const std::pair<std::string, std::string> distinct[] = {
        {"x", "y"},      // other letters
        {"C:x", "C:y"},  // other letters after a drive prefix
        {"ß", "SS"},     // no upper-case letter of its own
        {"÷", "×"},      // no letters, though a case's distance apart
        {"ı", "I"},      // dotless i
    };
    for (const auto& [one, other] : distinct) {
        SCOPED_TRACE("\"" + one + "\" and \"" + other + "\"");
        EXPECT_NE(SameFileKey(one), SameFileKey(other));
    }
    // A cut sequence is a byte like any other.
    EXPECT_EQ(SameFileKey("a\xc3"), "A\xc3");
    // Names that StoredName refuses have no key either.
    for (const char* unstored : {"C:", ".", "..", ""}) {
        EXPECT_EQ(SameFileKey(unstored), std::nullopt) << unstored;
    }
}

TEST(SessionPathKey, IsOneForPathsThatAServerOfTheRulesComparesAsOne) {
    struct Row {
        std::string one;
        std::string other;
        bool sameOnWindows;
    };
    // "a/bc" and "ab/c" hold the same letters, so the place of the separator has to count in the
    // key.
    const Row rows[] = {
        {"photos/A.txt", "photos/a.txt", true},
        {"Photos/Ärger/x", "pHOTOS/ärger/X", true},
        {"photos/a.txt", "photos/a.txt", true},
        {"photos/a.txt", "photos/b.txt", false},
        {"a/bc", "ab/c", false},
        {"ß/x", "SS/x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("\"" + row.one + "\" and \"" + row.other + "\"");
        // Only the equality of two keys is tested, which leaves the form of the key free to
        // change.
        EXPECT_EQ(SessionPathKey(row.one, FileNameRules::Windows) ==
                      SessionPathKey(row.other, FileNameRules::Windows),
                  row.sameOnWindows);
        // A POSIX server's file system tells case apart.
        EXPECT_EQ(SessionPathKey(row.one, FileNameRules::Posix) ==
                      SessionPathKey(row.other, FileNameRules::Posix),
                  row.one == row.other);
    }
}

TEST(BaseName, IsThePartAfterTheLastSeparatorOfEitherKind) {
    // In "dir\\sub/file.txt" the later separator wins whichever kind it is; looking for
    // backslashes alone would leave "sub/file.txt". A trailing separator gives an empty base, and
    // StoredName refuses such names.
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

}  // namespace
