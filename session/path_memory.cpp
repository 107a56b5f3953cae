/*
 * Keeps a session's notes on its paths under one byte count, which Hold charges and which gets
 * back only the names of the directory made last. Made starts that directory's record and MayPut
 * adds to it, so that a caller can skip looking for names it lacks. SetDirectoryTimes belongs at
 * the end, since storing files in a directory moves its time.
 */
#include "session/path_memory.h"

#include <functional>
#include <vector>

#include "rules/names.h"
#include "store/folder_tree.h"
#include "store/incoming_file.h"

bool PathMemory::Hold(std::size_t cost) {
    // Subtracting cannot wrap, as heldBytes stays within the limit, whereas adding a huge cost to
    // it could.
    if (cost > SessionHeldBytes - heldBytes) {
        return false;
    }
    heldBytes += cost;
    return true;
}

bool PathMemory::IsTwin(const std::string& path) {
    // (The rules are the platform's constant, which cppcheck reads as always one way.)
    // cppcheck-suppress knownConditionTrueFalse
    if (NameRulesHere() != FileNameRules::Windows) {
        return false;
    }
    const std::size_t key = std::hash<std::string>{}(SessionPathKey(path, NameRulesHere()));
    const std::size_t exact = std::hash<std::string>{}(path);
    if (const auto taken = takenNames.find(key); taken != takenNames.end()) {
        // After "A.txt", the path "a.txt" has the same key but another exact hash, so it is a
        // twin; "A.txt" proposed again is not.
        return taken->second != exact;
    }
    if (Hold(TakenNameCost)) {
        takenNames.emplace(key, exact);
    }
    return false;
}

bool PathMemory::FirstLook(const std::string& folderPath) {
    const std::size_t key = std::hash<std::string>{}(folderPath);
    // Asked in this order, a directory already known is not charged twice.
    if (swept.contains(key) || !Hold(SweptFolderCost)) {
        return false;
    }
    swept.insert(key);
    return true;
}

void PathMemory::Made(const std::string& folderPath) {
    if (made) {
        heldBytes -= made->cost;
    }
    made = MadeFolder{folderPath, {}, 0};
}

bool PathMemory::IsMade(const std::string& folderPath) const {
    return made && made->path == folderPath;
}

bool PathMemory::MadeHolds(const std::string& entry) const {
    return made && made->offered.contains(entry);
}

void PathMemory::MayPut(const std::string& name) {
    if (!made || name.empty() || made->offered.contains(name)) {
        return;
    }
    if (!Hold(MadeNameCost + name.size())) {
        // Past what the session may hold, each name is looked for again.
        heldBytes -= made->cost;
        // The whole record goes, not just this name: a record lacking one name would say that an
        // entry which may be there is not.
        made.reset();
        return;
    }
    // Summed up so that it can be given back at once; a 10-byte name adds 64 + 10 = 74.
    made->cost += MadeNameCost + name.size();
    made->offered.insert(name);
}

void PathMemory::DeferTime(const std::string& path, std::int64_t nanoseconds,
                           const platform::Folder& folder) {
    // A path deferred again keeps its one charge, and the later time wins.
    if (const auto deferred = directoryTimes.find(path); deferred != directoryTimes.end()) {
        deferred->second = nanoseconds;
    } else if (Hold(DeferredTimeCost + path.size())) {
        directoryTimes.emplace(path, nanoseconds);
    } else {
        folder.SetModifiedTime(nanoseconds);
    }
}

void PathMemory::SetDirectoryTimes(const std::shared_ptr<const platform::Folder>& root) {
    // Opened again, as the session holds only the directories of its last path.
    FolderTree walk(root, nullptr);
    for (const auto& [path, nanoseconds] : directoryTimes) {
        const std::optional<std::vector<std::string>> components =
            StoredPath(path, NameRulesHere());
        int error = 0;
        // A directory that cannot be opened is passed over, and the rest still get their times.
        if (std::shared_ptr<const platform::Folder> folder =
                components ? walk.Open(*components, components->size(), error) : nullptr) {
            folder->SetModifiedTime(nanoseconds);
        }
    }
    directoryTimes.clear();
}
