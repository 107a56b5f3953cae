#include "store/partial_files.h"

#include <chrono>
#include <optional>

#include "console/activity_log.h"
#include "rules/log_text.h"
#include "rules/working_names.h"

Hash128 PartialIdentity(std::string_view path, std::int64_t size,
                        std::int64_t modifiedNanoseconds) {
    ContentHash identity;
    identity.Add(path);
    const std::string numbers =
        std::string(1, '\0') + std::to_string(size) + " " + std::to_string(modifiedNanoseconds);
    identity.Add(numbers);
    return identity.Digest();
}

bool IsExpiredPartial(std::int64_t modifiedNanoseconds) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now - modifiedNanoseconds >
           std::chrono::duration_cast<std::chrono::nanoseconds>(PartialFileLifetime).count();
}

void SweepLeftovers(const platform::Folder& folder, bool verbose) {
    for (const std::string& name : folder.Names()) {
        const char* why = nullptr;
        if (IsTemporaryFileName(name)) {
            why = ", left by a server that has ended";
        } else if (IsPartialFileName(name)) {
            const std::optional<platform::EntryStatus> status = folder.Look(name);
            if (status && IsExpiredPartial(status->modifiedNanoseconds)) {
                why = ", a partial file that waited too long to be resumed";
            }
        }
        if (why != nullptr && folder.RemoveUnheldFile(name)) {
            LogServerActivity(verbose, "removed " + LoggedName(folder.PathOf(name)) + why);
        }
    }
}

FoundPartial FindPartial(const platform::Folder& folder, const std::string& partialName,
                         std::int64_t size, PartialLook look) {
    FoundPartial found;
    const bool continuing = look == PartialLook::Continue;
    const std::optional<platform::EntryStatus> status = folder.Look(partialName);
    if (!status) {
        return found;
    }
    found.seen = true;
    if (status->kind != platform::EntryKind::File || status->size > size ||
        IsExpiredPartial(status->modifiedNanoseconds)) {
        if (continuing) {
            folder.RemoveUnheldFile(partialName);
        }
        return found;
    }
    FileHandle partial(continuing ? folder.OpenExistingFile(partialName)
                                  : folder.OpenForReading(partialName));
    if (!partial) {
        return found;
    }
    // Its name can be foretold, so anyone who may write in the directory could have put it
    // there: continued is only a file of the server's own that no one else can change meanwhile,
    // and no other name of a file elsewhere.
    const std::optional<platform::EntryStatus> opened = platform::StatusOf(partial.get());
    if (!opened || opened->links != 1 || !opened->ownedByProcess || opened->othersMayWrite) {
        partial.reset();
        if (continuing) {
            folder.RemoveUnheldFile(partialName);
        }
        return found;
    }
    std::setvbuf(partial.get(), nullptr, _IONBF, 0);
    // Another server writing it now would change it under the hash; it keeps it, this one sends
    // the file whole under a temporary name. A look alone takes no hold, which would turn another
    // session's continuation away.
    if (continuing && !folder.HoldFile(partial.get(), partialName)) {
        found.heldElsewhere = true;
        return found;
    }
    ContentHash hash;
    const std::optional<std::int64_t> length = hash.AddFromFile(partial.get());
    if (!length || *length == 0 || *length > size) {
        return found;
    }
    found.length = *length;
    found.hash = std::move(hash);
    if (continuing) {
        found.file = std::move(partial);
    }
    return found;
}
