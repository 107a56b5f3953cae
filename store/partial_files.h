// Partial files: what a broken transfer leaves beside the file's name for the same file, sent
// again, to go on from; what names them, how long they wait, when one may be continued, and the
// sweep of those that no server will take up again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/folder.h"
#include "store/content_hash.h"
#include "store/file_handle.h"

// What identifies a file whose transfer may be resumed, for the name of its partial file: its
// path, size and time.
Hash128 PartialIdentity(std::string_view path, std::int64_t size, std::int64_t modifiedNanoseconds);

// Whether a partial file last written at that time (nanoseconds since 1970 UTC) has waited longer
// than PartialFileLifetime for its transfer to be resumed.
bool IsExpiredPartial(std::int64_t modifiedNanoseconds);

// Removes from the directory what no server will take up again: temporary files that a server
// stopped hard left, and partial files that have expired; a file that any server holds is left.
void SweepLeftovers(const platform::Folder& folder, bool verbose);

// What a look for a partial file may do: a session removes one that cannot be continued and holds
// the one it continues; a dry run reads and leaves everything as it is, holding nothing.
enum class PartialLook { Continue, Only };

// The partial file of that name in the folder, for a file of size bytes.
struct FoundPartial {
    // Whether an entry had the name, which a new partial file then takes the place of.
    bool seen = false;
    // Another server is writing it: the file goes whole under a temporary name instead.
    bool heldElsewhere = false;
    // The partial file, open and held, and its length and the hash of its bytes read from that
    // open file; a length of 0 when there is none to continue. One that is no regular file, too
    // long, expired, not the server's user's alone to write, or with another name (a hard link)
    // is removed. Only looked at, the file is closed once read, and nothing is removed.
    FileHandle file;
    std::int64_t length = 0;
    ContentHash hash;
};
FoundPartial FindPartial(const platform::Folder& folder, const std::string& partialName,
                         std::int64_t size, PartialLook look = PartialLook::Continue);
