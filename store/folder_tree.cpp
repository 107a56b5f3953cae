#include "store/folder_tree.h"

#include "platform/files.h"

std::shared_ptr<const platform::Folder> FolderTree::Open(const std::vector<std::string>& components,
                                                         std::size_t count, int& error) {
    std::size_t shared = 0;
    while (shared < count && shared < opened.size() && opened[shared] == components[shared]) {
        ++shared;
    }
    opened.resize(shared);
    chain.resize(shared);
    while (opened.size() < count) {
        const std::shared_ptr<const platform::Folder>& parent = chain.empty() ? root : chain.back();
        bool made = false;
        std::shared_ptr<const platform::Folder> child =
            parent->OpenOrMakeChild(components[opened.size()], made);
        if (!child) {
            error = platform::LastFileError();
            return nullptr;
        }
        opened.push_back(components[opened.size()]);
        chain.push_back(std::move(child));
        if (entered) {
            entered(*chain.back());
        }
    }
    return count == 0 ? root : chain.back();
}
