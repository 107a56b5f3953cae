/*
 * Works out how much of a proposed file still has to come over. The entry under the name is judged
 * first, and a partial file is looked for only when that entry neither settles the matter nor is
 * compared. Offset and hash belong together: the hash covers the first offset bytes, and ResumesAt
 * checks that pair against the client's own file.
 */
#include "session/offer_policy.h"

#include "rules/working_names.h"

bool LooksUnchanged(const platform::EntryStatus& held, const Propose& proposal) {
    constexpr std::int64_t step = platform::ModifiedTimeStep;
    // Division truncates toward zero, so negative times need one less: with a step of 100, -50
    // falls in step -1, not in step 0 beside 50.
    auto floorDivided = [](std::int64_t time) { return time / step - (time % step < 0 ? 1 : 0); };
    return held.kind == platform::EntryKind::File && proposal.size == held.size &&
           proposal.modifiedNanoseconds &&
           floorDivided(*proposal.modifiedNanoseconds) == floorDivided(held.modifiedNanoseconds);
}

FileOffer OfferFor(const platform::Folder& folder, const std::string& name, const Propose& proposal,
                   bool keep, bool mayContinue, PartialLook look, const MayHold& mayHold) {
    FileOffer offer;
    const auto lookedFor = [&](const std::string& entry) { return !mayHold || mayHold(entry); };
    const std::optional<platform::EntryStatus> held =
        lookedFor(name) ? folder.Look(name) : std::nullopt;
    if (held && held->kind == platform::EntryKind::Directory && !keep) {
        offer.kind = FileOffer::Kind::RefuseName;
        return offer;
    }
    const bool heldFile = held && held->kind == platform::EntryKind::File && proposal.size;
    // With --keep nothing is replaced, and a size and time alone do not say that the content is
    // the same: the client compares its file with the one stored, by hash, before it sends any.
    if (heldFile && !proposal.hash && keep && held->size == *proposal.size) {
        const FileHandle stored(folder.OpenForReading(name));
        offer.compared = stored && offer.hash.AddFromFile(stored.get()) == proposal.size;
        // A stored file that could not be read, or whose length has changed since the look, is not
        // compared. Bytes hashed by then are dropped, as the offset is still 0.
        if (!offer.compared) {
            offer.hash = ContentHash();
        }
    }
    if (heldFile && !offer.compared) {
        bool same = false;
        if (proposal.hash) {
            ContentHash hash;
            // The sizes are compared before opening, as hashing reads the stored file through and
            // another length already rules it out.
            const FileHandle stored(held->size == *proposal.size ? folder.OpenForReading(name)
                                                                 : nullptr);
            same = stored && hash.AddFromFile(stored.get()) == proposal.size &&
                   hash.Digest() == *proposal.hash;
        } else {
            same = !keep && LooksUnchanged(*held, proposal);
        }
        if (same) {
            offer.kind = FileOffer::Kind::Have;
            return offer;
        }
    }
    if (offer.compared) {
        offer.offset = *proposal.size;
    } else if (proposal.size && proposal.modifiedNanoseconds) {
        offer.partialName = PartialFileName(
            PartialIdentity(proposal.path, *proposal.size, *proposal.modifiedNanoseconds));
        if (mayContinue && lookedFor(offer.partialName)) {
            FoundPartial found = FindPartial(folder, offer.partialName, *proposal.size, look);
            offer.partialSeen = found.seen;
            // Without a name the receiver stores the file by a plain create, from offset 0.
            if (found.heldElsewhere) {
                offer.partialName.clear();
            } else if (found.length > 0) {
                offer.offset = found.length;
                offer.hash = std::move(found.hash);
                offer.partial = std::move(found.file);
            }
        }
    }
    return offer;
}

bool IsOfferForEntry(std::int64_t offset, bool directory, const std::optional<std::int64_t>& size) {
    // Equality passes, as there may be nothing left to send: for a size of 100, offset 100 is
    // taken and 101 is not.
    return !directory && (size ? offset <= *size : offset == 0);
}

bool ResumesAt(std::FILE* file, std::int64_t offset, const Hash128& offered, ContentHash& hash) {
    const std::optional<std::int64_t> read = hash.AddFromFile(file, offset);
    return read == offset && hash.Digest() == offered;
}
