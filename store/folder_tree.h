// The directories of a session's paths, opened by handle from the server's directory down.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/folder.h"

// The directories of a session's paths, each opened by handle from the server's directory down;
// the chain of the last path is kept, as files come a directory at a time. Each directory opened
// is told to entered, with whether the tree made it.
class FolderTree {
public:
    using Entered = std::function<void(const platform::Folder&, bool made)>;
    FolderTree(std::shared_ptr<const platform::Folder> root, Entered entered)
        : root(std::move(root)), entered(std::move(entered)) {}

    // The directory that holds the first count components, each made when missing; none, with the
    // system's error, when one is not a directory of its own or cannot be made.
    std::shared_ptr<const platform::Folder> Open(const std::vector<std::string>& components,
                                                 std::size_t count, int& error);
    // The same for a dry run, which makes nothing: none, with missing set, at the first component
    // that is not there (it and all below it would be made).
    std::shared_ptr<const platform::Folder> Find(const std::vector<std::string>& components,
                                                 std::size_t count, int& error, bool& missing);

private:
    std::shared_ptr<const platform::Folder> Walk(const std::vector<std::string>& components,
                                                 std::size_t count, bool making, int& error,
                                                 bool& missing);

    std::shared_ptr<const platform::Folder> root;
    Entered entered;
    std::vector<std::string> opened;
    std::vector<std::shared_ptr<const platform::Folder>> chain;
};
