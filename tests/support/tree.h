// Trees of files for the tests of folders: made from a small table, and read back as one value
// that a test compares with another in one assertion, its listing shown when they differ.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace harness {

enum class EntryType { File, Directory, Link, Fifo, Other };

// One entry of a table; its path is relative to the tree's root, components joined by '/'.
struct TreeEntry {
    EntryType type = EntryType::File;
    std::string path;
    // A file's bytes, or the target of a link.
    std::string content = {};
    // Nanoseconds since 1970 UTC; none leaves the time the entry got when it was made.
    std::optional<std::int64_t> modified = {};
    // The permission bits; 0 for 0644 (a file or FIFO) and 0755 (a directory).
    unsigned mode = 0;
};

// Makes each entry under root, which must exist, and the directories on its path where the table
// names none. The times of directories are set last, deepest first, so that what is made in a
// directory does not change its time.
void MakeTree(const std::string& root, const std::vector<TreeEntry>& entries);

// Sets the modification time of the entry at path, without following a link there.
void SetModifiedTime(const std::string& path, std::int64_t nanoseconds);
// The modification time of the entry at path, without following a link there.
std::int64_t ModifiedTime(const std::string& path);

// What a test compares of each entry.
struct TreeReading {
    // Times rounded down to this step (100 ns for a Windows end); 0 leaves them out.
    std::int64_t timeStep = 1;
    // Whether the executable bits of files count.
    bool executableBits = true;
};

struct TreeNode {
    EntryType type = EntryType::Other;
    // A file's bytes (a short text as it is, a longer one by its size and digest) or a link's
    // target.
    std::string content;
    std::optional<std::int64_t> modified;
    // A file's executable bits (mode & 0111).
    unsigned executable = 0;
    friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// Every entry under a root by its relative path, the root itself left out.
struct Tree {
    std::map<std::string, TreeNode> entries;
    friend bool operator==(const Tree&, const Tree&) = default;
};

// Reads the tree under root without following links; an empty tree when root does not exist.
Tree ReadTree(const std::string& root, const TreeReading& how = {});
// One line an entry, in the order of their paths.
std::string Listing(const Tree& tree);
void PrintTo(const Tree& tree, std::ostream* out);

}  // namespace harness
