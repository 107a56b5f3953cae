// What one session remembers of the paths it meets, within a bound: the directories whose times
// wait for its end, the directories looked through for leftovers, the directory it made last with
// the names it put there, and on a server that ignores case the paths of its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/folder.h"

// What one session holds of its entries at most, in bytes: the directories whose times wait for its
// end (each its path and DeferredTimeCost), the directories looked through for leftovers, and on a
// server that ignores case the names of its files. An entry beyond it is not held: the directory's
// time is set at once, the directory is not looked through, the name is not compared.
inline constexpr std::size_t SessionHeldBytes = std::size_t{8} * 1024 * 1024;
inline constexpr std::size_t DeferredTimeCost = 64;
inline constexpr std::size_t SweptFolderCost = 32;
inline constexpr std::size_t TakenNameCost = 48;
// What a name remembered in a directory the session made costs, beyond its bytes.
inline constexpr std::size_t MadeNameCost = 64;

class PathMemory {
public:
    // Whether the path lands on a file that another path of the session names, on a server that
    // ignores case; the path is remembered while the session may hold it.
    bool IsTwin(const std::string& path);

    // Whether the directory is looked through for leftovers now: the first time the session
    // meets it, while the session may hold it.
    bool FirstLook(const std::string& folderPath);

    // The session has made the directory now, which holds nothing else then.
    void Made(const std::string& folderPath);
    // Whether the directory is the one the session made last, where only what the session put
    // can be.
    bool IsMade(const std::string& folderPath) const;
    // Whether the session may have put the entry in the directory it made last.
    bool MadeHolds(const std::string& entry) const;
    // The name may be put in the directory the session made last, and is looked for there again.
    void MayPut(const std::string& name);

    // The directory's time, set at the session's end (at once, past what it may hold).
    void DeferTime(const std::string& path, std::int64_t nanoseconds,
                   const platform::Folder& folder);
    // Sets the times deferred, in the directories under root.
    void SetDirectoryTimes(const std::shared_ptr<const platform::Folder>& root);

private:
    // A directory that the session made, and the names the session has offered or stored in it
    // since.
    struct MadeFolder {
        std::string path;
        std::unordered_set<std::string> offered;
        std::size_t cost = 0;
    };

    // Whether the session may hold cost more bytes of its lists, which it then holds.
    bool Hold(std::size_t cost);

    std::size_t heldBytes = 0;
    std::map<std::string, std::int64_t> directoryTimes;
    // By the hash of their paths: a directory missed is only one not looked through.
    std::unordered_set<std::size_t> swept;
    // On a server that ignores case: the hash of each file's path as the server compares it, and
    // of the path as proposed.
    std::unordered_map<std::size_t, std::size_t> takenNames;
    std::optional<MadeFolder> made;
};
