/*
 * Walks a path down from the root one component at a time, reusing the handles of the walk before
 * as far as the names agree. Open and Find share that chain and differ only at a missing
 * component. The names in opened and the handles in chain stay in step, one for one.
 */
#include "store/folder_tree.h"

#include "platform/files.h"

std::shared_ptr<const platform::Folder> FolderTree::Open(const std::vector<std::string>& components,
                                                         std::size_t count, int& error) {
    bool missing = false;
    return Walk(components, count, true, error, missing);
}

std::shared_ptr<const platform::Folder> FolderTree::Find(const std::vector<std::string>& components,
                                                         std::size_t count, int& error,
                                                         bool& missing) {
    missing = false;
    return Walk(components, count, false, error, missing);
}

std::shared_ptr<const platform::Folder> FolderTree::Walk(const std::vector<std::string>& components,
                                                         std::size_t count, bool making, int& error,
                                                         bool& missing) {
    std::size_t shared = 0;
    // After a/b/c, a walk to a/x shares one component: b and c are dropped and only x is opened.
    while (shared < count && shared < opened.size() && opened[shared] == components[shared]) {
        ++shared;
    }
    opened.resize(shared);
    chain.resize(shared);
    while (opened.size() < count) {
        // This may refer into chain, so it must not be used once the child is pushed there.
        const std::shared_ptr<const platform::Folder>& parent = chain.empty() ? root : chain.back();
        const std::string& name = components[opened.size()];
        // Whatever stands at the name is opened, which makes nothing there; only nothing at all is
        // what would be made.
        if (!making && !parent->Look(name)) {
            missing = true;
            return nullptr;
        }
        bool made = false;
        std::shared_ptr<const platform::Folder> child = parent->OpenOrMakeChild(name, made);
        if (!child) {
            error = platform::LastFileError();
            return nullptr;
        }
        opened.push_back(name);
        chain.push_back(std::move(child));
        // Told only of directories opened by this walk, not of those reused from the chain.
        if (entered) {
            entered(*chain.back(), made);
        }
    }
    return count == 0 ? root : chain.back();
}
