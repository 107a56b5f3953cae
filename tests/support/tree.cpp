/*
 * Builds trees on disk from a table and reads them back as values to compare and print. MakeTree
 * makes the entries in table order and leaves the times of directories to a last pass, because
 * making something in a directory changes its time. ReadTree walks down from the root through
 * ReadInto, which reduces file contents to a short text and times to a chosen step before storing
 * them by path. Listing prints those stored values, so it shows what a comparison saw. System
 * calls that fail mostly end in a thrown system_error carrying errno.
 */
#include "tests/support/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace harness {

namespace {

constexpr std::int64_t NanosecondsPerSecond = 1000000000;
// Texts up to this long show as they are in a listing; longer ones by size and digest.
constexpr std::size_t ShownText = 40;

[[noreturn]] void ThrowSystemError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Division truncates toward zero, but a timespec needs nanoseconds from 0 to 999999999, so a time
// before 1970 borrows a second: -1 gives 0 and -1, which become -1 second and 999999999
// nanoseconds.
timespec AsTimespec(std::int64_t nanoseconds) {
    std::int64_t seconds = nanoseconds / NanosecondsPerSecond;
    std::int64_t rest = nanoseconds % NanosecondsPerSecond;
    if (rest < 0) {
        --seconds;
        rest += NanosecondsPerSecond;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
}

// Rounds toward the earlier time on both sides of 1970: with step 100, 250 gives 200, and -250 has
// rest -50, made 50, which gives -300. The step must be above 0.
std::int64_t RoundedDown(std::int64_t value, std::int64_t step) {
    std::int64_t rest = value % step;
    if (rest < 0) {
        rest += step;
    }
    return value - rest;
}

// Makes each directory on the way to path's last component that is not there yet.
void MakeParents(const std::string& root, const std::string& path) {
    // For "a/b/c" this makes "a" and then "a/b"; the last component is left to the caller. EEXIST
    // is accepted because entries share parents.
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string directory = root + "/" + path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            ThrowSystemError("mkdir " + directory);
        }
    }
}

void WriteWhole(const std::string& path, const std::string& content, unsigned mode) {
    // An existing file is emptied, while a link at the path is an error and is not written
    // through. The final mode comes from fchmod below, which the umask does not limit as it does
    // the mode given to open.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ThrowSystemError("open " + path);
    }
    // write may take fewer bytes than it was offered, so each turn goes on from what is done.
    // Empty content writes nothing and leaves an empty file.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0) {
            ::close(fd);
            ThrowSystemError("write " + path);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
        ThrowSystemError("fchmod " + path);
    }
}

std::uint64_t Digest(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char c : bytes) {
        // The cast keeps a byte above 0x7f from being sign-extended into the hash's upper bits.
        // The product wraps modulo 2^64, as FNV-1a expects.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return hash;
}

std::string Shown(const std::string& bytes) {
    // The unsigned comparison lets bytes from 0x80 up pass, so UTF-8 text shows as it is. A quote
    // sends the text to the digest form, so the quotes around a shown text are its only ones.
    const bool printable = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '"';
    });
    if (printable && bytes.size() <= ShownText) {
        return '"' + bytes + '"';
    }
    char digest[40];
    // Files shown this way compare equal when size and digest agree; the bytes themselves are not
    // kept.
    std::snprintf(digest, sizeof digest, "%zu bytes #%016llx", bytes.size(),
                  static_cast<unsigned long long>(Digest(bytes)));
    return digest;
}

std::string ReadWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        ThrowSystemError("open " + path);
    }
    std::string content;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            ::close(fd);
            ThrowSystemError("read " + path);
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

// Adds the entries of one directory and calls itself for each subdirectory. An empty relative
// means the root, the only directory that may be missing; one that vanishes further down throws.
void ReadInto(Tree& tree, const std::string& root, const std::string& relative,
              const TreeReading& how) {
    const std::string directory = relative.empty() ? root : root + "/" + relative;
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) {
        if (relative.empty() && errno == ENOENT) {
            return;
        }
        ThrowSystemError("opendir " + directory);
    }
    // The names are gathered and the stream closed before going deeper, so only one directory is
    // open at a time at any depth. Their order does not matter, as the tree's map sorts by path.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(stream);
    for (const std::string& name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + path;
        struct stat status {};
        // lstat describes a link itself, so a link to a directory is recorded as a link and not
        // entered, and a link that points back up cannot cause endless recursion.
        if (::lstat(full.c_str(), &status) != 0) {
            ThrowSystemError("lstat " + full);
        }
        TreeNode node;
        const std::int64_t modified =
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * NanosecondsPerSecond +
            status.st_mtim.tv_nsec;
        if (S_ISREG(status.st_mode)) {
            node.type = EntryType::File;
            node.content = Shown(ReadWhole(full));
            if (how.executableBits) {
                // Mode 0755 leaves 0111 and 0644 leaves 0; read and write bits are not compared.
                node.executable = status.st_mode & 0111;
            }
        } else if (S_ISDIR(status.st_mode)) {
            node.type = EntryType::Directory;
        } else if (S_ISLNK(status.st_mode)) {
            node.type = EntryType::Link;
            std::string target(4096, '\0');
            // readlink adds no terminating zero, so its returned length cuts the buffer to the
            // target.
            const ssize_t length = ::readlink(full.c_str(), target.data(), target.size());
            node.content = target.substr(0, length < 0 ? 0 : static_cast<std::size_t>(length));
        } else {
            // These are recorded without being opened: opening a FIFO for reading would block
            // until a writer came.
            node.type = S_ISFIFO(status.st_mode) ? EntryType::Fifo : EntryType::Other;
        }
        // A link's own time says nothing that a transfer keeps.
        if (how.timeStep > 0 && node.type != EntryType::Link) {
            node.modified = RoundedDown(modified, how.timeStep);
        }
        tree.entries[path] = node;
        if (node.type == EntryType::Directory) {
            ReadInto(tree, root, path, how);
        }
    }
}

const char* TypeName(EntryType type) {
    switch (type) {
    case EntryType::File:
        return "file";
    case EntryType::Directory:
        return "directory";
    case EntryType::Link:
        return "link to";
    case EntryType::Fifo:
        return "FIFO";
    default:
        return "special file";
    }
}

}  // namespace

void SetModifiedTime(const std::string& path, std::int64_t nanoseconds) {
    // The first element is the access time, which UTIME_OMIT leaves alone.
    const timespec times[2] = {{0, UTIME_OMIT}, AsTimespec(nanoseconds)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        ThrowSystemError("utimensat " + path);
    }
}

std::int64_t ModifiedTime(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        ThrowSystemError("lstat " + path);
    }
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * NanosecondsPerSecond +
           status.st_mtim.tv_nsec;
}

void MakeTree(const std::string& root, const std::vector<TreeEntry>& entries) {
    std::vector<const TreeEntry*> directories;
    for (const TreeEntry& entry : entries) {
        // A parent may be listed later in the table or not at all: if listed, its own entry then
        // finds it present and sets its mode.
        MakeParents(root, entry.path);
        const std::string path = root + "/" + entry.path;
        switch (entry.type) {
        case EntryType::File:
            WriteWhole(path, entry.content, entry.mode == 0 ? 0644 : entry.mode);
            break;
        case EntryType::Directory:
            // chmod follows because the umask limits mkdir's mode, and because the directory may
            // already exist. The mode holds from here on, so it must still allow the later entries
            // inside to be made.
            if ((::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ||
                ::chmod(path.c_str(), entry.mode == 0 ? 0755 : entry.mode) != 0) {
                ThrowSystemError("mkdir " + path);
            }
            directories.push_back(&entry);
            break;
        case EntryType::Link:
            if (::symlink(entry.content.c_str(), path.c_str()) != 0) {
                ThrowSystemError("symlink " + path);
            }
            break;
        case EntryType::Fifo:
            if (::mkfifo(path.c_str(), 0600) != 0 ||
                ::chmod(path.c_str(), entry.mode == 0 ? 0644 : entry.mode) != 0) {
                ThrowSystemError("mkfifo " + path);
            }
            break;
        case EntryType::Other:
            throw std::invalid_argument("a tree's table names a special file: " + entry.path);
        }
        if (entry.modified && entry.type != EntryType::Directory) {
            SetModifiedTime(path, *entry.modified);
        }
    }
    // More slashes mean deeper: "a/b/c" with two comes before "a" with none. Directories of equal
    // depth keep the table's order.
    std::stable_sort(directories.begin(), directories.end(), [](const auto* a, const auto* b) {
        return std::count(a->path.begin(), a->path.end(), '/') >
               std::count(b->path.begin(), b->path.end(), '/');
    });
    // Only directories that the table lists are here; those made just as parents keep the time
    // they got.
    for (const TreeEntry* directory : directories) {
        if (directory->modified) {
            SetModifiedTime(root + "/" + directory->path, *directory->modified);
        }
    }
}

Tree ReadTree(const std::string& root, const TreeReading& how) {
    Tree tree;
    ReadInto(tree, root, "", how);
    return tree;
}

std::string Listing(const Tree& tree) {
    std::string lines;
    for (const auto& [path, node] : tree.entries) {
        lines += path + ": " + TypeName(node.type);
        if (node.type == EntryType::File || node.type == EntryType::Link) {
            lines += " " + node.content;
        }
        if (node.modified) {
            const timespec time = AsTimespec(*node.modified);
            char text[48];
            // Nanoseconds are padded to nine digits, so 1500000000 prints as 1.500000000. A time
            // before 1970 shows the borrowed second: -1 prints as -1.999999999.
            std::snprintf(text, sizeof text, ", modified %lld.%09ld",
                          static_cast<long long>(time.tv_sec), time.tv_nsec);
            lines += text;
        }
        if (node.executable != 0) {
            char text[32];
            std::snprintf(text, sizeof text, ", executable %04o", node.executable);
            lines += text;
        }
        lines += "\n";
    }
    return lines;
}

void PrintTo(const Tree& tree, std::ostream* out) { *out << "\n" << Listing(tree); }

}  // namespace harness
