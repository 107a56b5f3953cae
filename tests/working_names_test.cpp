#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "rules/working_names.h"

namespace {

using namespace std::string_literals;

// --keep numbers a taken name before its extension, and never changes the name it starts from.
TEST(KeptName, PutsTheNumberBeforeTheExtensionOrAtTheEnd) {
    const std::tuple<std::string, int, std::string> cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report (1).pdf"},
        {"report.pdf", 2, "report (2).pdf"},
        {"README", 1, "README (1)"},
        {"README", 10, "README (10)"},
        {".profile", 1, ".profile (1)"},
        {".config.json", 1, ".config (1).json"},
        {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {"name.", 1, "name. (1)"},
        {"a.b", 12, "a (12).b"},
        {"report (1).pdf", 1, "report (1) (1).pdf"},
        {"two words.txt", 3, "two words (3).txt"},
    };
    for (const auto& [name, number, kept] : cases) {
        EXPECT_EQ(KeptName(name, number), kept) << name << " " << number;
    }
}

// Only names that a server writes may be swept away as leftovers, so that nothing else in the
// directory is ever removed; each is also a name that no client may take.
TEST(TemporaryFileName, IsFerrysOwnAndTheSweepTakesNothingElse) {
    const std::pair<std::uint64_t, std::string> written[] = {
        {0, ".ferry-0000000000000000.part"},
        {0x1234abcd, ".ferry-000000001234abcd.part"},
        {UINT64_MAX, ".ferry-ffffffffffffffff.part"},
    };
    for (const auto& [random, name] : written) {
        EXPECT_EQ(TemporaryFileName(random), name);
        EXPECT_TRUE(IsTemporaryFileName(name)) << name;
        EXPECT_TRUE(IsServersOwnName(name)) << name;
        const std::string probe = ProbeFileName(random);
        EXPECT_EQ(probe, name.substr(0, name.size() - 5) + ".probe");
        EXPECT_FALSE(IsTemporaryFileName(probe)) << probe;
        EXPECT_TRUE(IsServersOwnName(probe)) << probe;
    }
    const std::string others[] = {
        // Names of earlier servers, which held no lock: one of them may still be writing.
        ".ferry-1-1.part",
        ".ferry-4242-17.part",
        // Near misses of the pattern.
        ".ferry-.part",
        ".ferry-000000001234abc.part",
        ".ferry-000000001234abcd0.part",
        ".ferry-000000001234ABCD.part",
        ".ferry-000000001234abcg.part",
        ".ferry-00000000-1234abc.part",
        ".ferry-000000001234abcd.part.bak",
        ".ferry-000000001234abcd.probe",
        "x.ferry-000000001234abcd.part",
        ".Ferry-000000001234abcd.part",
        ".ferry-000000001234abcd.PART",
        ".ferry-000000001234abcd.part\0"s,
        "report.pdf",
    };
    for (const std::string& name : others) {
        EXPECT_FALSE(IsTemporaryFileName(name)) << "name: \"" << name << "\"";
    }
}

// A partial file is the server's own, yet never a temporary file that a sweep takes for a
// leftover of a stopped server.
TEST(PartialFileName, IsTheServersOwnAndNoTemporaryName) {
    std::array<std::uint8_t, 16> identity{};
    for (std::size_t at = 0; at < identity.size(); ++at) {
        identity[at] = static_cast<std::uint8_t>(at * 17);
    }
    const std::string name = PartialFileName(identity);
    EXPECT_EQ(name, ".ferry-00112233445566778899aabbccddeeff.part");
    EXPECT_TRUE(IsPartialFileName(name));
    EXPECT_TRUE(IsServersOwnName(name));
    EXPECT_FALSE(IsTemporaryFileName(name));
    for (const char* other :
         {".ferry-0123456789abcdef.part", ".ferry-00112233445566778899AABBCCDDEEFF.part",
          ".ferry-00112233445566778899aabbccddeef.part", "x.part"}) {
        EXPECT_FALSE(IsPartialFileName(other)) << other;
    }
}

// A client may not take a name that the server uses for its own files, in any case.
TEST(IsServersOwnName, TakesTheServersWorkingFilesInAnyCaseAndNothingElse) {
    const std::pair<std::string, bool> cases[] = {
        {".ferry-4242-1.part", true}, {".ferry-1-0.probe", true},     {".FERRY-7-3.PART", true},
        {".Ferry-x.Probe", true},     {".ferry-.part", true},         {".ferry-notes.txt", false},
        {"ferry-1-1.part", false},    {".ferry-1-1.part.txt", false}, {"report.part", false},
    };
    for (const auto& [name, own] : cases) {
        EXPECT_EQ(IsServersOwnName(name), own) << name;
    }
}

}  // namespace
