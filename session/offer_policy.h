// What the receiver asks for, for a file proposed under a name it may hold already: nothing (it
// holds the file unchanged), the file whole, the file from where a broken transfer of it stopped,
// or (with --keep) the whole file to be compared by its hash with the one held. The one place
// where the quick check, --checksum, --keep and resuming decide; the client's half of resuming is
// here too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/folder.h"
#include "session/frames.h"
#include "store/content_hash.h"
#include "store/partial_files.h"

// Whether a file of the server is the one proposed, as far as its size and time tell: times are
// compared at the step that this system's file systems keep.
bool LooksUnchanged(const platform::EntryStatus& held, const Propose& proposal);

struct FileOffer {
    enum class Kind { Have, RefuseName, Send };
    Kind kind = Kind::Send;
    // For Send: with --keep, the file held under the name, of the same size, is asked for whole
    // and compared with it by hash, which the client's bytes are then checked against.
    bool compared = false;
    // For Send: the bytes held already, of the partial file continued or the file compared, and
    // their hash.
    std::int64_t offset = 0;
    ContentHash hash;
    // For Send: the partial file's name (empty when the transfer cannot be resumed), whether an
    // entry had that name, and the partial file continued, open and held.
    std::string partialName;
    bool partialSeen = false;
    FileHandle partial;
};

// Whether the folder may hold an entry of the name: one that it cannot is not looked for.
using MayHold = std::function<bool(const std::string&)>;

// The offer for a file proposed under name in folder. A partial file is looked for only when
// mayContinue: each one offered stays open until its data comes. A dry run's look (Only) changes
// nothing and holds no partial file: the offer is the same, but for its partial. Without mayHold,
// every name is looked for.
FileOffer OfferFor(const platform::Folder& folder, const std::string& name, const Propose& proposal,
                   bool keep, bool mayContinue, PartialLook look = PartialLook::Continue,
                   const MayHold& mayHold = nullptr);

// The client's half: whether an offer to send from offset is one the entry can take: an offset
// beyond the file, or one for standard input or a directory, is not the file's.
bool IsOfferForEntry(std::int64_t offset, bool directory, const std::optional<std::int64_t>& size);

// The client's half: whether the file's own first offset bytes, read from where it stands, hash
// as the offer says the server's do; hash then holds them. The server's bytes are taken only
// then; else the file goes from its first byte, after a Restart.
bool ResumesAt(std::FILE* file, std::int64_t offset, const Hash128& offered, ContentHash& hash);
