#include "client/outgoing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "console/console.h"
#include "console/lines.h"
#include "console/summaries.h"
#include "lockstep/protocol.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "rules/log_text.h"
#include "rules/names.h"

bool IsFolderOperand(const std::string& path) {
    const std::optional<platform::EntryStatus> status = platform::LookAtPath(path.c_str());
    if (!status) {
        return false;
    }
    if (status->kind == platform::EntryKind::Link) {
        // A link given by name is followed, as a shell would follow it.
        const std::string within = path + platform::PathSeparator + ".";
        const std::optional<platform::EntryStatus> target = platform::LookAtPath(within.c_str());
        return target && target->kind == platform::EntryKind::Directory;
    }
    return status->kind == platform::EntryKind::Directory;
}

namespace {

// The name a folder operand is stored under: its last component, or for "." and ".." (and paths
// that end in them) the name of the directory they stand for.
std::string FolderName(const Settings& settings, const std::string& path) {
    if (!settings.name.empty()) {
        return settings.name;
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) {
        trimmed.pop_back();
    }
    std::string name(BaseName(trimmed));
    if (name != "." && name != ".." && !name.empty()) {
        return name;
    }
    // The directory's own name: the working directory's path with the operand's read onto it.
    std::vector<std::string_view> components;
    const std::string absolute = platform::WorkingDirectory() + "/" + trimmed;
    for (std::size_t start = 0; start <= absolute.size();) {
        const std::size_t end = std::min(absolute.find_first_of("/\\", start), absolute.size());
        const std::string_view component(absolute.data() + start, end - start);
        if (component == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    return components.empty() ? std::string() : std::string(components.back());
}

void ListFolder(const std::string& localRoot, const std::string& sentRoot,
                std::vector<OutgoingEntry>& entries, int& refused) {
    // A stack rather than recursion: a tree of any depth lists in bounded stack space.
    std::vector<std::pair<std::string, std::string>> folders{{localRoot, sentRoot}};
    while (!folders.empty()) {
        const auto [local, sent] = std::move(folders.back());
        folders.pop_back();
        std::optional<std::vector<platform::DirectoryEntry>> listed =
            platform::ListDirectory(local.c_str());
        if (!listed) {
            const int error = platform::LastFileError();
            Explain("ferry: cannot read the folder %s: %s\n", ShownText(local).c_str(),
                    platform::ErrorText(error).c_str());
            ++refused;
            continue;
        }
        std::sort(listed->begin(), listed->end(),
                  [](const auto& one, const auto& other) { return one.name < other.name; });
        std::vector<std::pair<std::string, std::string>> within;
        for (const platform::DirectoryEntry& entry : *listed) {
            const std::string localPath = local + platform::PathSeparator + entry.name;
            const std::string sentPath = sent + "/" + entry.name;
            switch (entry.status.kind) {
            case platform::EntryKind::Link:
                Explain("ferry: %s: a symbolic link, not sent\n", ShownText(localPath).c_str());
                break;
            case platform::EntryKind::Other:
                Explain("ferry: %s: not a regular file, not sent\n", ShownText(localPath).c_str());
                ++refused;
                break;
            case platform::EntryKind::Directory:
                entries.push_back(
                    {true, localPath, sentPath, 0, entry.status.modifiedNanoseconds, 0});
                within.emplace_back(localPath, sentPath);
                break;
            case platform::EntryKind::File:
                entries.push_back({false, localPath, sentPath, entry.status.size,
                                   entry.status.modifiedNanoseconds,
                                   entry.status.permissions & 0777U});
                break;
            }
        }
        // Each directory's contents follow right after it: the first listed is taken next.
        folders.insert(folders.end(), within.rbegin(), within.rend());
    }
}

}  // namespace

std::vector<OutgoingEntry> ListRun(const Settings& settings, int& refused) {
    std::vector<OutgoingEntry> entries;
    for (const std::string& path : settings.files) {
        if (IsStandardInput(path)) {
            entries.push_back({false, path, settings.name, std::nullopt, std::nullopt, 0});
            continue;
        }
        if (IsFolderOperand(path)) {
            const std::string name = FolderName(settings, path);
            const std::string within = path + platform::PathSeparator + ".";
            const std::optional<platform::EntryStatus> folder =
                platform::LookAtPath(within.c_str());
            entries.push_back(
                {true, path, name, 0,
                 folder ? std::optional<std::int64_t>(folder->modifiedNanoseconds) : std::nullopt,
                 0});
            // Joined without a separator of its own at the end: "photos/" lists "photos/a".
            std::string local = path;
            while (local.size() > 1 && (local.back() == '/' || local.back() == '\\')) {
                local.pop_back();
            }
            ListFolder(local, name, entries, refused);
            continue;
        }
        OutgoingEntry file{false,        path,         std::string(SentName(settings, path)),
                           std::nullopt, std::nullopt, 0};
        // Measured as it is opened: through a link, as a file given by name is read.
        const FileHandle opened(platform::OpenForReading(path.c_str()));
        if (const std::optional<platform::EntryStatus> target =
                opened ? platform::StatusOf(opened.get()) : std::nullopt) {
            file.size = target->size;
            file.modifiedNanoseconds = target->modifiedNanoseconds;
            file.permissions = target->permissions & 0777U;
        }
        entries.push_back(std::move(file));
    }
    if (!settings.into.empty()) {
        // Everything goes under --into's folder, whose directories come first, each with no time
        // for the server to set and a new folder's permissions.
        std::vector<OutgoingEntry> into;
        for (std::size_t slash = settings.into.find('/');;
             slash = settings.into.find('/', slash + 1)) {
            const std::string path = settings.into.substr(0, slash);
            into.push_back({true, path, path, 0, std::nullopt, 0});
            if (slash == std::string::npos) {
                break;
            }
        }
        for (OutgoingEntry& entry : entries) {
            entry.sentPath = settings.into + "/" + entry.sentPath;
        }
        entries.insert(entries.begin(), into.begin(), into.end());
    }
    return entries;
}

// The server drops a drive prefix, and a Windows server ignores case.
bool CheckAllFiles(const Settings& settings, Conversation conversation) {
    if (!settings.into.empty() && conversation == Conversation::Lockstep) {
        Report("%s", lines::FolderNeedsFerryServer);
        Explain(
            "ferry: --into needs a ferry server that takes folders; this server speaks only the "
            "basic protocol, which stores each file by its name alone; nothing is sent\n");
        return false;
    }
    std::map<std::string, std::string> pathOfKey;
    for (const std::string& path : settings.files) {
        if (IsFolderOperand(path)) {
            if (conversation == Conversation::Lockstep) {
                Report("%s", lines::FolderNeedsFerryServer);
                Explain(
                    "ferry: %s is a folder, which goes only to a ferry server in its own "
                    "session; %s only the basic protocol, one file at a time\n",
                    ShownText(path).c_str(),
                    settings.legacy ? "--legacy speaks" : "this server speaks");
                return false;
            }
            if (const std::optional<std::string> key = SameFileKey(FolderName(settings, path))) {
                if (auto [earlier, added] = pathOfKey.emplace(*key, path); !added) {
                    Report("%s", lines::SameName);
                    Explain("ferry: %s and %s would both arrive as %s\n",
                            ShownText(earlier->second).c_str(), ShownText(path).c_str(),
                            ShownText(FolderName(settings, path)).c_str());
                    return false;
                }
            }
            continue;
        }
        if (IsStandardInput(path) && conversation == Conversation::Lockstep) {
            Report("Standard input needs a ferry server.\n");
            Explain(
                "ferry: standard input (-) goes only to a ferry server: the basic protocol "
                "announces a file's size before its bytes, and standard input's is known only at "
                "its end\n");
            return false;
        }
        // Standard input is read once, when it is sent.
        if (!IsStandardInput(path)) {
            std::int64_t size = 0;
            if (!OpenOutgoingFile(settings, path, conversation, size)) {
                return false;
            }
        }
        const std::string_view name = SentName(settings, path);
        // A name that no server stores is refused by the server, and so lands on no other file.
        const std::optional<std::string> key = SameFileKey(name);
        if (!key) {
            continue;
        }
        if (auto [earlier, added] = pathOfKey.emplace(*key, path); !added) {
            const std::string first =
                *StoredSessionName(SentName(settings, earlier->second), FileNameRules::Posix);
            const std::string second = *StoredSessionName(name, FileNameRules::Posix);
            Report("%s", lines::SameName);
            if (first == second) {
                Explain("ferry: %s and %s would both arrive as %s\n",
                        ShownText(earlier->second).c_str(), ShownText(path).c_str(),
                        ShownText(first).c_str());
            } else {
                Explain(
                    "ferry: %s and %s would arrive as %s and %s, one file on a server that "
                    "ignores case, as Windows does\n",
                    ShownText(earlier->second).c_str(), ShownText(path).c_str(),
                    ShownText(first).c_str(), ShownText(second).c_str());
            }
            return false;
        }
    }
    return true;
}

// The operands were checked before anything was connected to; the entries of a folder are known
// only once it is listed, and two whose paths differ only in case are one on a Windows server.
bool CheckEntryNames(const std::vector<OutgoingEntry>& entries) {
    std::map<std::string, const OutgoingEntry*> entryOfKey;
    for (const OutgoingEntry& entry : entries) {
        const std::optional<std::string> key =
            entry.sentPath.find('/') != std::string::npos
                ? std::optional<std::string>(SessionPathKey(entry.sentPath, FileNameRules::Windows))
                : SameFileKey(entry.sentPath);
        if (!key) {
            continue;
        }
        if (auto [earlier, added] = entryOfKey.emplace(*key, &entry); !added) {
            Report("%s", lines::SameName);
            Explain(
                "ferry: %s and %s would arrive as %s and %s, one file on a server that ignores "
                "case, as Windows does\n",
                ShownText(earlier->second->localPath).c_str(), ShownText(entry.localPath).c_str(),
                ShownText(earlier->second->sentPath).c_str(), ShownText(entry.sentPath).c_str());
            return false;
        }
    }
    return true;
}

void SayWaitingForOtherClients(const Settings& settings) {
    Notice("ferry: waiting for the server at %s to finish with other clients\n",
           settings.address.c_str());
}
