// Directories held by handle: what is made, opened, moved or removed through one stays in the
// directory it opened, and a link planted at a name is never followed.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/folder.h"

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::Folder;
using platform::MoveOutcome;

// Binary mode keeps the bytes as given, with no line-end translation on Windows. The temporary
// stream is flushed and closed at the end of the statement, so the file is complete when this
// returns; an existing file is cut to nothing first.
void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a check against non-empty content also
// shows that the file is there. The name is followed if it is a link, so tests that care about the
// entry itself check its kind separately.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the content through the stream and closes it; false when any of that fails.
bool WriteAndClose(std::FILE* file, const std::string& content) {
    // Callers hand over the result of CreateNewFile directly, so a refused creation arrives here
    // as null and becomes a plain false.
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // fclose stands first so that the stream is closed even after a short write. Its result counts
    // too: buffered bytes may reach the file only here, and so may the error of writing them.
    return std::fclose(file) == 0 && written;
}

// Makes a symbolic link; false where this process may make none (Windows without the privilege,
// Wine).
bool MakeLink(const fs::path& target, const fs::path& link, bool toDirectory) {
    std::error_code error;
    // Windows keeps two kinds of symbolic link, and the kind cannot be read off a target that does
    // not exist, so the caller says which one it wants.
    if (toDirectory) {
        fs::create_directory_symlink(target, link, error);
    } else {
        fs::create_symlink(target, link, error);
    }
    // symlink_status looks at the link itself, so a dangling link counts as made. A call that
    // reports no error but leaves no link counts as a failure.
    return !error && fs::is_symlink(fs::symlink_status(link));
}

constexpr const char* NoLinks = "no symbolic links can be made here";

// Rounds down to a multiple of the system's time step, also before 1970. The remainder in C++
// takes the sign of the dividend, hence the correction: with a step of 100, -1'500'000'001 leaves
// -1, which becomes 99, and the result is -1'500'000'100 rather than the later -1'500'000'000.
std::int64_t RoundedToStep(std::int64_t nanoseconds) {
    const std::int64_t below = nanoseconds % platform::ModifiedTimeStep;
    return nanoseconds - (below < 0 ? below + platform::ModifiedTimeStep : below);
}

// Each test runs in a fresh directory of its own, its working directory, removed afterwards
// however the test ends.
class FolderTest : public ::testing::Test {
protected:
    FolderTest() : previous(fs::current_path()) {
        // create_directory returns false for a name that already exists, and the next attempt then
        // tries another. Without a random number the attempt's own number serves, so the names
        // still differ from one attempt to the next.
        for (int attempt = 0; attempt < 100 && root.empty(); ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() /
                ("ferry-folder-" + std::to_string(platform::RandomNumber().value_or(attempt)));
            if (fs::create_directory(candidate)) {
                root = candidate;
            }
        }
        // A constructor that throws gets no destructor call. Nothing needs undoing at this point:
        // no directory was made and the working directory is still the previous one.
        if (root.empty()) {
            throw std::runtime_error("no scratch directory could be made");
        }
        // The working directory has to change before Folder::Working is called, so that the folder
        // held is the scratch directory. A failure to hold it leaves a null pointer, which each
        // test asserts against first.
        fs::current_path(root);
        working = Folder::Working();
    }

    ~FolderTest() override {
        // The order matters: the handle is given up and the working directory left before the tree
        // is removed, since Windows removes neither a held directory nor the current one. The
        // error codes keep the destructor from throwing.
        working.reset();
        std::error_code ignored;
        fs::current_path(previous, ignored);
        fs::remove_all(root, ignored);
    }

    // A copy would remove the same scratch directory a second time.
    FolderTest(const FolderTest&) = delete;
    FolderTest& operator=(const FolderTest&) = delete;

    // A directory of the scratch directory, held.
    std::shared_ptr<const Folder> Child(const std::string& name) const {
        // Whether the directory was new is dropped here; tests that check it call OpenOrMakeChild
        // themselves. A null result is passed on for the caller to assert.
        bool made = false;
        return working->OpenOrMakeChild(name, made);
    }

    fs::path previous;
    // Stays empty until a directory was really created, which is what the constructor's loop and
    // its check go by.
    fs::path root;
    std::shared_ptr<const Folder> working;
};

TEST_F(FolderTest, MakesAndReopensDirectoriesAndEntersNothingElse) {
    ASSERT_TRUE(working);
    EXPECT_EQ(working->Path(), ".");
    bool made = false;
    std::shared_ptr<const Folder> photos = working->OpenOrMakeChild("photos", made);
    ASSERT_TRUE(photos);
    EXPECT_TRUE(made);
    EXPECT_TRUE(fs::is_directory("photos"));
    // The flag still holds true from the first call, so the check below also shows that the call
    // sets it to false for a directory that was already there.
    std::shared_ptr<const Folder> again = working->OpenOrMakeChild("photos", made);
    EXPECT_TRUE(again);
    EXPECT_FALSE(made);
    std::shared_ptr<const Folder> year = photos->OpenOrMakeChild("2024", made);
    ASSERT_TRUE(year);
    // A child's path is joined to its parent's, except that the working directory adds no "." in
    // front: the result is photos/2024, not ./photos/2024. PathOf follows the same rule for files.
    EXPECT_EQ(year->Path(), std::string("photos") + platform::PathSeparator + "2024");
    EXPECT_EQ(year->PathOf("a.jpg"), year->Path() + platform::PathSeparator + "a.jpg");
    EXPECT_EQ(working->PathOf("a.jpg"), "a.jpg");
    EXPECT_TRUE(fs::is_directory("photos/2024"));

    // A link to a directory, a dangling one and a file: none is entered or made through.
    fs::create_directory("target");
    WriteFile("plain", "text");
    if (!MakeLink("target", "linked", true) || !MakeLink("missing", "dangling", true)) {
        GTEST_SKIP() << NoLinks;
    }
    for (const char* name : {"linked", "dangling", "plain"}) {
        SCOPED_TRACE(name);
        // The flag enters the loop as true, left so by the making of 2024, so a refusal has to
        // clear it as well as return null.
        EXPECT_FALSE(working->OpenOrMakeChild(name, made));
        EXPECT_FALSE(made);
    }
    EXPECT_TRUE(fs::is_empty("target"));
    // Asks for the entry itself: making a directory through the dangling link would have created
    // its target under this name.
    EXPECT_FALSE(fs::exists(fs::symlink_status("missing")));
    EXPECT_EQ(ReadFile("plain"), "text");

    // Nor does any name that is not one entry of the directory.
    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(working->OpenOrMakeChild(name, made));
        EXPECT_FALSE(working->CreateNewFile(name));
    }
    // The name a/b must not be taken apart either, which would have left a directory a behind.
    EXPECT_FALSE(fs::exists("a"));
}

TEST_F(FolderTest, NeverOpensOrWritesThroughALinkAtAFileName) {
    ASSERT_TRUE(working);
    WriteFile("target.txt", "precious");
    if (!MakeLink("target.txt", "link.txt", false) ||
        !MakeLink("nowhere.txt", "dangling.txt", false)) {
        GTEST_SKIP() << NoLinks;
    }
    for (const char* name : {"link.txt", "dangling.txt"}) {
        SCOPED_TRACE(name);
        // The dangling link is the telling case for creation: an open that followed it would find
        // no file and create nowhere.txt, which is checked after the loop. For link.txt the same
        // mistake would open target.txt.
        EXPECT_FALSE(working->CreateNewFile(name));
        EXPECT_FALSE(working->OpenExistingFile(name));
        EXPECT_FALSE(working->OpenForReading(name));
        const std::optional<platform::EntryStatus> status = working->Look(name);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->kind, EntryKind::Link);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status("nowhere.txt")));

    // A move onto a link takes the link's place, and one that must not replace leaves it.
    ASSERT_TRUE(WriteAndClose(working->CreateNewFile("new.part"), "new"));
    // The refused move must leave new.part where it was, because the replacing move below uses the
    // same file.
    EXPECT_EQ(working->MoveWithoutReplacing("new.part", "link.txt"), MoveOutcome::NameTaken);
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    EXPECT_TRUE(working->MoveReplacing("new.part", "link.txt"));
    EXPECT_FALSE(fs::is_symlink("link.txt"));
    EXPECT_EQ(ReadFile("link.txt"), "new");
    // Had the move gone through the link, the new content would be here and link.txt would still
    // be a link.
    EXPECT_EQ(ReadFile("target.txt"), "precious");

    // Removing a link removes the link alone; a directory is never removed.
    fs::create_directory("dir");
    ASSERT_TRUE(MakeLink("dir", "dir-link", true));
    EXPECT_TRUE(working->RemoveFile("dangling.txt"));
    // This link leads to a directory, and still it is removed as a link, while the directory
    // itself is refused on the next line.
    EXPECT_TRUE(working->RemoveFile("dir-link"));
    EXPECT_FALSE(working->RemoveFile("dir"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("dangling.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("dir-link")));
    EXPECT_TRUE(fs::is_directory("dir"));
    EXPECT_EQ(ReadFile("target.txt"), "precious");
}

TEST_F(FolderTest, OpensOnlyRegularFilesAndMovesWithoutReplacingOnlyToAFreeName) {
    ASSERT_TRUE(working);
    WriteFile("partial", "abc");
    // Creation refuses a name in use and must not empty the file on the way, as the content
    // checked next shows.
    EXPECT_FALSE(working->CreateNewFile("partial"));
    EXPECT_EQ(ReadFile("partial"), "abc");
    std::FILE* resumed = working->OpenExistingFile("partial");
    ASSERT_TRUE(resumed);
    // Four zeroed bytes for three read, so the text is terminated when it is made into a string.
    char read[4] = "";
    EXPECT_EQ(std::fread(read, 1, 3, resumed), 3U);
    EXPECT_EQ(std::string(read), "abc");
    // C requires a seek between reading and writing on one stream. This one also puts the position
    // at the end, so the new bytes follow the old ones: abc becomes abcdef.
    EXPECT_EQ(std::fseek(resumed, 0, SEEK_END), 0);
    EXPECT_TRUE(WriteAndClose(resumed, "def"));
    EXPECT_EQ(ReadFile("partial"), "abcdef");
    std::FILE* reading = working->OpenForReading("partial");
    EXPECT_TRUE(reading);
    if (reading != nullptr) {
        std::fclose(reading);
    }

    // Anything but a regular file is refused, a FIFO at once rather than waiting for a writer.
    fs::create_directory("dir");
    // The missing name shows that neither call creates a file: OpenExistingFile gives a stream for
    // reading and writing, but only to what is already there.
    std::vector<std::string> others = {"dir", "missing"};
#if !defined(_WIN32)
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    others.emplace_back("fifo");
#endif
    for (const std::string& name : others) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(working->OpenExistingFile(name));
        EXPECT_FALSE(working->OpenForReading(name));
    }

    WriteFile("taken", "kept");
    ASSERT_TRUE(WriteAndClose(working->CreateNewFile("a.part"), "moved"));
    // A directory takes a name as much as a file does. Both refusals leave a.part in place for the
    // move to the free name below.
    for (const char* name : {"taken", "dir"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(working->MoveWithoutReplacing("a.part", name), MoveOutcome::NameTaken);
    }
    EXPECT_EQ(ReadFile("taken"), "kept");
    EXPECT_EQ(working->MoveWithoutReplacing("a.part", "free"), MoveOutcome::Moved);
    EXPECT_EQ(ReadFile("free"), "moved");
    EXPECT_FALSE(fs::exists("a.part"));
}

TEST_F(FolderTest, RemovesOnlyARegularFileThatNoOneHolds) {
    ASSERT_TRUE(working);
    std::FILE* held = working->CreateNewFile("held.part");
    ASSERT_TRUE(held);
    // The hold belongs to the open stream and works even against a removal tried by the same
    // process. It lasts until fclose, after which the same call removes the file.
    EXPECT_TRUE(working->HoldFile(held, "held.part"));
    EXPECT_FALSE(working->RemoveUnheldFile("held.part"));
    EXPECT_TRUE(fs::exists("held.part"));
#if !defined(_WIN32)
    // The name leads to another file by then, as after a sweep removed this one.
    WriteFile("other.part", "");
    // The stream is open on held.part, so the hold must fail when the name given leads to another
    // file, even though that file exists and no one holds it.
    EXPECT_FALSE(working->HoldFile(held, "other.part"));
#endif
    std::fclose(held);
    EXPECT_TRUE(working->RemoveUnheldFile("held.part"));
    EXPECT_FALSE(fs::exists("held.part"));

    WriteFile("target", "kept");
    if (!MakeLink("target", "link", false)) {
        GTEST_SKIP() << NoLinks;
    }
    fs::create_directory("dir");
    // Unlike RemoveFile, which takes a link away, this removal refuses links. The target is a
    // regular file that no one holds, so a call that followed the link would have succeeded.
    for (const char* name : {"link", "dir", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(working->RemoveUnheldFile(name));
    }
    EXPECT_TRUE(fs::is_symlink("link"));
    EXPECT_TRUE(fs::is_directory("dir"));
}

TEST_F(FolderTest, LooksAtEachKindOfEntryItselfWithItsSizeAndTime) {
    ASSERT_TRUE(working);
    // Not on a whole second, so that a time cut to seconds or microseconds shows.
    const std::int64_t time = 1'600'000'000'123'456'789;
    WriteFile("file", "12345");
    {
        std::FILE* file = working->OpenExistingFile("file");
        ASSERT_TRUE(file);
        // The time is set through the open stream, and every later look at the file by name must
        // report it too.
        EXPECT_TRUE(platform::SetModifiedTime(file, time));
        const std::optional<platform::EntryStatus> open = platform::StatusOf(file);
        ASSERT_TRUE(open);
        EXPECT_EQ(open->kind, EntryKind::File);
        EXPECT_EQ(open->size, 5);
        std::fclose(file);
    }
    fs::create_directory("dir");
    struct Expected {
        std::string name;
        EntryKind kind;
    };
    std::vector<Expected> expected = {{"file", EntryKind::File}, {"dir", EntryKind::Directory}};
    if (MakeLink("file", "link", false)) {
        expected.push_back({"link", EntryKind::Link});
    }
#if !defined(_WIN32)
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    expected.push_back({"fifo", EntryKind::Other});
    // Set explicitly, so that the permissions expected below do not depend on the umask of whoever
    // runs the tests.
    ASSERT_EQ(::chmod("file", 0640), 0);
#endif

    const std::optional<std::vector<platform::DirectoryEntry>> listed =
        platform::ListDirectory(root.string().c_str());
    ASSERT_TRUE(listed);
    // The equal counts show that the listings hold nothing extra, such as "." and "..", while the
    // loop below shows that each expected name is there.
    EXPECT_EQ(listed->size(), expected.size());
    std::vector<std::string> names = working->Names();
    EXPECT_EQ(names.size(), expected.size());
    for (const Expected& entry : expected) {
        SCOPED_TRACE(entry.name);
        EXPECT_NE(std::find(names.begin(), names.end(), entry.name), names.end());
        // Gathers the status of one entry as seen in three ways: in the listing, through the held
        // folder and by its full path. The count of three fails if the listing lacks the entry,
        // which gives two, or has it twice, which gives four.
        std::vector<platform::EntryStatus> seen;
        for (const platform::DirectoryEntry& item : *listed) {
            if (item.name == entry.name) {
                seen.push_back(item.status);
            }
        }
        const std::optional<platform::EntryStatus> looked = working->Look(entry.name);
        const std::optional<platform::EntryStatus> atPath =
            platform::LookAtPath((root / entry.name).string().c_str());
        ASSERT_TRUE(looked);
        ASSERT_TRUE(atPath);
        seen.push_back(*looked);
        seen.push_back(*atPath);
        ASSERT_EQ(seen.size(), 3U);
        for (const platform::EntryStatus& status : seen) {
            EXPECT_EQ(status.kind, entry.kind);
            // Size, time and permissions are compared for the regular file alone, the one entry
            // for which the test has fixed them all.
            if (entry.kind == EntryKind::File) {
                EXPECT_EQ(status.size, 5);
                EXPECT_EQ(status.modifiedNanoseconds, RoundedToStep(time));
#if defined(_WIN32)
                EXPECT_EQ(status.permissions, 0666U);
#else
                EXPECT_EQ(status.permissions, 0640U);
#endif
            }
        }
    }
    EXPECT_FALSE(working->Look("missing"));
    EXPECT_FALSE(platform::LookAtPath("missing"));
    EXPECT_FALSE(platform::ListDirectory("missing"));
    // Something that is not a directory gives no list at all, which is different from an empty
    // list.
    EXPECT_FALSE(platform::ListDirectory("file"));
}

TEST_F(FolderTest, KeepsTheModifiedTimeOfAFileAndADirectoryAtTheSystemsStep) {
    ASSERT_TRUE(working);
    // Not on a whole second, so that a time cut to seconds or microseconds shows; one before 1970.
    for (const std::int64_t time :
         {std::int64_t{1'600'000'000'123'456'789}, std::int64_t{-1'500'000'001}, std::int64_t{0}}) {
        SCOPED_TRACE(time);
        const std::string name = "at" + std::to_string(time);
        std::FILE* file = working->CreateNewFile(name);
        ASSERT_TRUE(file);
        // Still buffered when the time is set: the write must not move it afterwards.
        EXPECT_EQ(std::fwrite("data", 1, 4, file), 4U);
        EXPECT_TRUE(platform::SetModifiedTime(file, time));
        EXPECT_EQ(std::fclose(file), 0);
        std::shared_ptr<const Folder> dir = Child(name + ".d");
        ASSERT_TRUE(dir);
        // The directory stays empty after this, since making an entry in it would move its
        // modified time.
        EXPECT_TRUE(dir->SetModifiedTime(time));
        for (const std::string& entry : {name, name + ".d"}) {
            SCOPED_TRACE(entry);
            const std::optional<platform::EntryStatus> status = working->Look(entry);
            ASSERT_TRUE(status);
            EXPECT_EQ(status->modifiedNanoseconds, RoundedToStep(time));
        }
        EXPECT_EQ(ReadFile(name), "data");
    }
}

#if !defined(_WIN32)
// A file dated past 2262, beyond what nanoseconds since 1970 hold, reads as the latest time they
// do, as it does on Windows, where the file system keeps such a time at all.
TEST_F(FolderTest, ATimeBeyondWhatNanosecondsHoldReadsAsTheLatestThatDoes) {
    ASSERT_TRUE(working);
    WriteFile("late", "data");
    timespec times[2]{};
    // Leaves the access time as it is; only the second element, the modified time, is set.
    times[0].tv_nsec = UTIME_OMIT;
    // In nanoseconds this is about 1.04e19, while a signed 64-bit number ends near 9.22e18, so a
    // plain multiplication would overflow.
    times[1].tv_sec = 10'413'792'000;  // 2300-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, "late", times, 0), 0);
    struct stat kept {};
    ASSERT_EQ(::stat("late", &kept), 0);
    // A file system may accept the call and store a nearer time instead, so the time is read back
    // before anything is expected of it.
    if (kept.st_mtim.tv_sec != times[1].tv_sec) {
        GTEST_SKIP() << "this file system keeps no time past 2262";
    }
    const std::optional<platform::EntryStatus> looked = working->Look("late");
    const std::optional<platform::EntryStatus> atPath = platform::LookAtPath("late");
    ASSERT_TRUE(looked);
    ASSERT_TRUE(atPath);
    EXPECT_EQ(looked->modifiedNanoseconds, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(atPath->modifiedNanoseconds, std::numeric_limits<std::int64_t>::max());
}
#endif

#if defined(_WIN32)
TEST_F(FolderTest, HoldsItsDirectoriesAgainstRenamingAndRemoval) {
    ASSERT_TRUE(working);
    std::shared_ptr<const Folder> inbox = Child("inbox");
    ASSERT_TRUE(inbox);
    bool made = false;
    std::shared_ptr<const Folder> deep = inbox->OpenOrMakeChild("deep", made);
    ASSERT_TRUE(deep);
    std::error_code error;
    // Both folders are still held by the shared pointers above, which is what makes the renames
    // and the removal fail. Letting either go earlier would change the outcome.
    fs::rename("inbox", "moved", error);
    EXPECT_TRUE(error);
    fs::rename("inbox/deep", "inbox/moved", error);
    EXPECT_TRUE(error);
    EXPECT_FALSE(fs::remove("inbox/deep", error));
    EXPECT_TRUE(fs::is_directory("inbox/deep"));
    EXPECT_TRUE(WriteAndClose(inbox->CreateNewFile("a.txt"), "a"));
    EXPECT_EQ(ReadFile("inbox/a.txt"), "a");
}
#else
TEST_F(FolderTest, AddsTheExecutableBitsThatTheUmaskLets) {
    ASSERT_TRUE(working);
    struct Case {
        mode_t umask;
        unsigned permissions;
        mode_t expected;
    };
    // A new file starts as 0666 less the umask, and the execute bits asked for are added less the
    // umask too. With 027 and 0775 that is 0640 plus 0110, so 0750. Read and write bits asked for
    // add nothing: with umask 0, 0100 gives 0766.
    const Case cases[] = {
        {022, 0755, 0755}, {027, 0775, 0750}, {077, 0711, 0700}, {022, 0644, 0644}, {0, 0100, 0766},
    };
    // The umask belongs to the whole process, so the previous one is kept here and put back after
    // the loop.
    const mode_t previousMask = ::umask(022);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.expected);
        ::umask(test.umask);
        // The expected modes differ from case to case and so do the names, which matters because
        // CreateNewFile refuses a name in use.
        const std::string name = "file" + std::to_string(test.expected);
        std::FILE* file = working->CreateNewFile(name);
        ASSERT_TRUE(file);
        EXPECT_TRUE(platform::AddExecutableBits(file, test.permissions));
        std::fclose(file);
        struct stat status {};
        ASSERT_EQ(::stat(name.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, test.expected);
    }
    ::umask(previousMask);
}

TEST_F(FolderTest, KeepsHoldingItsDirectoryAfterItsPathIsSwappedForALink) {
    ASSERT_TRUE(working);
    std::shared_ptr<const Folder> inbox = Child("inbox");
    ASSERT_TRUE(inbox);
    bool made = false;
    std::shared_ptr<const Folder> deep = inbox->OpenOrMakeChild("deep", made);
    ASSERT_TRUE(deep);
    // From here the path inbox leads to decoy, while the directories held are found under moved.
    // The decoy has a deep of its own, so that work done by path would succeed there and be
    // noticed.
    fs::rename("inbox", "moved");
    fs::create_directory("decoy");
    fs::create_directory("decoy/deep");
    fs::create_directory_symlink("decoy", "inbox");

    EXPECT_TRUE(WriteAndClose(inbox->CreateNewFile("a.txt"), "a"));
    EXPECT_TRUE(WriteAndClose(deep->CreateNewFile("b.part"), "b"));
    EXPECT_TRUE(deep->MoveReplacing("b.part", "b.txt"));
    EXPECT_TRUE(inbox->OpenOrMakeChild("new", made));
    EXPECT_EQ(ReadFile("moved/a.txt"), "a");
    EXPECT_EQ(ReadFile("moved/deep/b.txt"), "b");
    EXPECT_TRUE(fs::is_directory("moved/new"));
    EXPECT_TRUE(fs::is_empty("decoy/deep"));
    // The one entry is deep, made above: neither a.txt nor the directory new went to the decoy.
    EXPECT_EQ(std::distance(fs::directory_iterator("decoy"), fs::directory_iterator()), 1);
}

// Stores a file and makes a directory in the box with no capabilities left to this process, so
// that the box's mode holds even for root.
bool StoresInBoxWithoutCapabilities(const Folder& working) {
    // Process id 0 means the caller, and the zeroed sets give up the effective, permitted and
    // inheritable capabilities together. They cannot be taken back afterwards, so this has to run
    // in a process of its own.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        return false;
    }
    bool made = false;
    // The box is opened only after the capabilities are gone, so that opening it is tested against
    // its mode as well.
    std::shared_ptr<const Folder> box = working.OpenOrMakeChild("box", made);
    // Each step needs the one before it. The box holds sub and a.txt by the end, yet Names comes
    // back empty, because a directory that cannot be read lists as nothing.
    return box && box->OpenOrMakeChild("sub", made) &&
           WriteAndClose(box->CreateNewFile("a.part"), "a") &&
           box->MoveReplacing("a.part", "a.txt") && box->Look("a.txt") && box->Names().empty();
}

// A drop box: a directory that this process may write and enter but not read. Everything but
// listing it works all the same, as the server stores files in one.
TEST_F(FolderTest, WorksInADirectoryItMayWriteButNotRead) {
    ASSERT_TRUE(working);
    fs::create_directory("box");
    ASSERT_EQ(::chmod("box", 0300), 0);
    // The death test runs its statement in a child process, so this process keeps its
    // capabilities. The result travels as the exit status, 0 when every step worked.
    EXPECT_EXIT(std::_Exit(StoresInBoxWithoutCapabilities(*working) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
    // Makes the box readable again, which removing the scratch directory needs when the tests do
    // not run as root.
    ASSERT_EQ(::chmod("box", 0700), 0);
    EXPECT_EQ(ReadFile("box/a.txt"), "a");
    EXPECT_TRUE(fs::is_directory("box/sub"));
}
#endif

}  // namespace
