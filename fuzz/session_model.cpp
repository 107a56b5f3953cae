#include "fuzz/session_model.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/connection.h"
#include "rules/log_text.h"
#include "rules/names.h"
#include "rules/working_names.h"
#include "server/session_service.h"
#include "session/frames.h"
#include "session/path_memory.h"
#include "session/receiver.h"
#include "store/content_hash.h"

namespace {

// What the file systems under the working directory take as one name.
constexpr std::size_t LongestName = 255;

// The harness's own frames.
constexpr std::uint8_t BreakType = 0;
constexpr std::uint8_t RepeatType = 255;
constexpr std::uint32_t LongestOwnPayload = 8;
constexpr std::size_t MostSessions = 8;
// What the repeats of one input make at most: beyond the server's limit of offered files, and
// bounded so that the input's memory and time are.
constexpr std::size_t MostRepeated = OfferLimit + 100;
constexpr std::size_t MostExpanded = std::size_t{4} * 1024 * 1024;
// Kept names that the server tries before it gives a file up.
constexpr int KeptNameAttempts = 10000;
// Partial files that the server holds open for the offers whose data has not come, at most.
constexpr std::ptrdiff_t HeldPartialsLimit = 64;
// Files come whole that the server stores together at most.
constexpr std::size_t CommitFiles = 256;
// Where a Propose keeps its hash: after kind, size, time, permissions and flags.
constexpr std::size_t ProposeHashAt = FrameHeaderSize + 1 + 8 + 8 + 2 + 1;

constexpr unsigned FileMode = 0666U & ~SessionMask;

std::uint32_t BigEndian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char byte : bytes) {
        value = value << 8 | static_cast<std::uint8_t>(byte);
    }
    return value;
}

// A Propose's or FileHeader's copy with its number in the path, or the frame as it is.
std::string Varied(std::string_view frameBytes, std::size_t number, std::uint8_t mode) {
    FrameDecoder decoder;
    std::string_view bytes = frameBytes;
    FrameDecoder::Result decoded = decoder.Feed(bytes);
    const std::string text = std::to_string(number);
    if (decoded.frame) {
        if (auto* proposal = std::get_if<Propose>(&*decoded.frame)) {
            proposal->path = mode == 1 ? proposal->path + text : text + "/" + proposal->path;
        } else if (auto* header = std::get_if<FileHeader>(&*decoded.frame)) {
            header->name += text;
        }
        std::string varied;
        if (AppendFrame(varied, *decoded.frame)) {
            return varied;
        }
    }
    return std::string(frameBytes);
}

}  // namespace

std::vector<SessionInput> Sessions(std::string_view input, bool keep) {
    std::vector<SessionInput> sessions(1);
    sessions[0].keep = keep;
    std::string_view last;
    std::size_t repeated = 0;
    std::size_t expanded = 0;
    while (!input.empty()) {
        std::size_t frame = input.size();
        if (input.size() >= FrameHeaderSize) {
            const auto type = static_cast<std::uint8_t>(input[0]);
            const std::uint32_t length = BigEndian(input.substr(1, 4));
            if ((type == BreakType || type == RepeatType) && length <= LongestOwnPayload &&
                FrameHeaderSize + length <= input.size()) {
                const std::string_view payload = input.substr(FrameHeaderSize, length);
                input.remove_prefix(FrameHeaderSize + length);
                if (type == BreakType && sessions.size() < MostSessions) {
                    SessionInput next;
                    next.keep = payload.empty() ? sessions.back().keep : (payload[0] & 0x80) != 0;
                    next.agePartials = !payload.empty() && (payload[0] & 1) != 0;
                    sessions.push_back(std::move(next));
                    last = {};
                } else if (type == RepeatType && !last.empty()) {
                    const std::size_t count =
                        payload.size() >= 2 ? BigEndian(payload.substr(0, 2)) : 1;
                    const auto mode =
                        static_cast<std::uint8_t>(payload.size() >= 3 ? payload[2] : 0);
                    for (std::size_t number = 1; number <= count && repeated < MostRepeated;
                         ++number, ++repeated) {
                        const std::string copy =
                            mode == 0 ? std::string(last) : Varied(last, number, mode);
                        if (expanded + copy.size() > MostExpanded) {
                            break;
                        }
                        sessions.back().stream += copy;
                        expanded += copy.size();
                    }
                }
                continue;
            }
            frame = static_cast<std::size_t>(
                std::min<std::uint64_t>(FrameHeaderSize + std::uint64_t{length}, input.size()));
        }
        if (expanded + frame > MostExpanded) {
            break;
        }
        last = input.substr(0, frame);
        sessions.back().stream += last;
        expanded += frame;
        input.remove_prefix(frame);
    }
    return sessions;
}

std::vector<std::string_view> Pieces(std::string_view stream, std::uint8_t cut) {
    std::uint32_t state = cut;
    std::vector<std::string_view> pieces;
    while (!stream.empty()) {
        std::size_t length = LargestPiece;
        if (cut != 0) {
            state = state * 1103515245U + 12345U;
            length = 1 + (state >> 16) % (2U * cut);
        }
        pieces.push_back(stream.substr(0, length));
        stream.remove_prefix(pieces.back().size());
    }
    return pieces;
}

namespace {

Hash128 HashOf(std::string_view bytes) {
    ContentHash hash;
    hash.Add(bytes);
    return hash.Digest();
}

bool IsZero(const Hash128& hash) {
    return std::all_of(hash.begin(), hash.end(), [](std::uint8_t byte) { return byte == 0; });
}

// What identifies a file whose transfer may be resumed, as the server names its partial file.
Hash128 PartialIdentity(const std::string& path, std::int64_t size, std::int64_t modified) {
    ContentHash identity;
    identity.Add(path);
    identity.Add(std::string(1, '\0') + std::to_string(size) + " " + std::to_string(modified));
    return identity.Digest();
}

}  // namespace

const char* Describe(FrameError error) {
    switch (error) {
    case FrameError::None:
        return "no error";
    case FrameError::UnknownType:
        return "a frame of unknown type";
    case FrameError::TooLong:
        return "a frame longer than its type allows";
    case FrameError::WrongLength:
        return "a frame of a length its type never has";
    case FrameError::BadField:
        return "a frame with a field out of its range";
    }
    return "an unknown frame error";
}

Answers ReadAnswers(std::string_view stream, std::uint32_t features) {
    FrameDecoder decoder;
    Answers answers;
    bool welcomed = false;
    while (!stream.empty()) {
        FrameDecoder::Result result = decoder.Feed(stream);
        if (result.error != FrameError::None) {
            Fail("the server sent a frame its own decoder refuses: %s", Describe(result.error));
        }
        if (!result.frame) {
            Fail("the server's answers end in the middle of a frame");
        }
        const Frame& frame = *result.frame;
        if (answers.bye) {
            Fail("the server sent a frame after Bye");
        }
        if (!welcomed) {
            if (!(frame == Frame{Welcome{SessionVersion, features}})) {
                Fail("the server's first frame is no Welcome of version %d and features %u",
                     SessionVersion, features);
            }
            welcomed = true;
        } else if (std::holds_alternative<FileResult>(frame) ||
                   std::holds_alternative<Offer>(frame)) {
            answers.frames.push_back(frame);
        } else if (std::holds_alternative<Bye>(frame)) {
            answers.bye = true;
        } else {
            Fail("the server sent a frame of type %d, which it never sends in a session",
                 static_cast<int>(TypeOf(frame)));
        }
    }
    if (!welcomed) {
        Fail("the server sent no Welcome");
    }
    return answers;
}

Tree PlantedTree() {
    Tree tree;
    for (const auto& [name, target] :
         {std::pair{DirectoryLink, DirectoryLinkTarget}, std::pair{FileLink, FileLinkTarget}}) {
        tree[std::string(name)] =
            Node{FoundEntry::Kind::Link, std::string(target), {}, 0777, false};
    }
    return tree;
}

namespace {

std::string Join(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string_view NameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file offered to the client.
struct OfferedFile {
    std::string path;
    std::string directory;
    std::string name;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> modified;
    unsigned permissions = 0;
    // The path of its partial file, when it may be resumed.
    std::string partial;
    // Whether an entry had the partial file's name when the file was offered, and whether the
    // file holds that partial file, whose bytes are offered.
    bool partialSeen = false;
    bool holds = false;
    std::int64_t offset = 0;
    // With --keep: the file stored under the name is offered whole, to be compared by this hash.
    std::optional<Hash128> compared;
};

// A file on its way in.
struct Incoming {
    OfferedFile file;
    // Refused already: its data is taken for nothing.
    bool refused = false;
    // Whether a file was made for it, a temporary one or its partial file.
    bool created = false;
    // The partial file it is written to; empty for a temporary file, which no session leaves.
    std::string working;
    std::optional<std::int64_t> size;
    std::int64_t received = 0;
    std::string bytes;
};

// Plays one session's frames through the rules of the server, on the model's tree. The frames are
// decoded from the same pieces as the server receives them, as a server that holds files come
// whole stores them when a receive brings no whole frame. The one thing the model cannot tell
// from the input is how much room the disk has: a file whose size is announced may be refused for
// room when, and only when, the server says so and the input could not have carried it whole.
// Played with no answers, it tells the hashes a client would send, and writes them where the
// input left them zero.
class Session {
public:
    Session(Tree& tree, bool keep, std::size_t inputSize, const Answers* answered)
        : tree(tree), keep(keep), inputSize(inputSize), answered(answered) {}

    Answers Run(std::string& stream, const std::vector<std::string_view>& received) {
        patchable = answered == nullptr ? &stream : nullptr;
        pieces = &received;
        std::optional<Frame> first = Receive();
        const auto* hello = first ? std::get_if<Hello>(&*first) : nullptr;
        if (hello == nullptr || hello->version != SessionVersion ||
            !TakesOffered(OfferedFeatures, hello->features)) {
            return expected;
        }
        proposing = (hello->features & Feature::Resume) != 0;
        dryRun = (hello->features & Feature::DryRun) != 0;
        for (;;) {
            std::optional<Frame> frame;
            if (pending.empty() && !arrived.empty()) {
                bool ended = false;
                frame = ReceiveWithin(ended);
                if (ended) {
                    break;
                }
                if (!frame) {
                    Commit();
                }
            }
            if (!frame) {
                frame = Receive();
            }
            if (!frame || !Step(*frame)) {
                break;
            }
        }
        // What came whole is stored however the session ends.
        Commit();
        return expected;
    }

    // The most descriptors the server held at once, at least.
    std::size_t MostHeld() const { return mostHeld; }

private:
    // One feed of the decoder with what is left of the piece received last.
    std::optional<Frame> Decode(bool& failed) {
        if (!decoder.MidFrame()) {
            at = consumed;
        }
        const std::size_t before = pending.size();
        FrameDecoder::Result result = decoder.Feed(pending);
        consumed += before - pending.size();
        failed = result.error != FrameError::None;
        return failed ? std::nullopt : std::move(result.frame);
    }

    // The next frame, receiving as many pieces as it takes; none once they end or are refused.
    std::optional<Frame> Receive() {
        for (;;) {
            bool failed = false;
            std::optional<Frame> frame = Decode(failed);
            if (failed || frame) {
                return frame;
            }
            if (next == pieces->size()) {
                return std::nullopt;
            }
            pending = (*pieces)[next++];
        }
    }

    // A frame from one piece at most; ended once the pieces end or are refused.
    std::optional<Frame> ReceiveWithin(bool& ended) {
        bool failed = false;
        std::optional<Frame> frame = Decode(failed);
        if (!failed && !frame && next < pieces->size()) {
            pending = (*pieces)[next++];
            frame = Decode(failed);
        } else if (!frame) {
            failed = true;
        }
        ended = failed;
        return frame;
    }

    void Answer(FileStatus status, std::string storedName = "") {
        expected.frames.emplace_back(FileResult{status, std::move(storedName), ""});
    }
    void AnswerOffer(OfferKind kind, FileStatus status = FileStatus::Stored,
                     std::int64_t offset = 0, Hash128 hash = {}) {
        expected.frames.emplace_back(Offer{kind, status, offset, hash, ""});
    }

    // Whether the server's answer to the file begun, once the files come whole before it are
    // answered, is a FileResult that says status.
    bool ServerSays(FileStatus status) const {
        const std::size_t answer = expected.frames.size() + arrived.size();
        if (answered == nullptr || answer >= answered->frames.size()) {
            return false;
        }
        const auto* result = std::get_if<FileResult>(&answered->frames[answer]);
        return result != nullptr && result->status == status;
    }

    void Patch(std::size_t offset, const Hash128& hash) {
        if (patchable != nullptr) {
            std::memcpy(patchable->data() + at + offset, hash.data(), hash.size());
        }
    }

    // Whether the session may hold cost more bytes of its lists, as the server's does.
    bool Hold(std::size_t cost) {
        if (cost > SessionHeldBytes - heldBytes) {
            return false;
        }
        heldBytes += cost;
        return true;
    }

    // What the directory holds has changed, and with it its time.
    void Touch(const std::string& directory) {
        if (!directory.empty()) {
            tree.at(directory).modified.reset();
        }
    }

    // Removes a regular file that nothing in the session holds.
    void RemoveUnheld(const std::string& path) {
        const auto found = tree.find(path);
        if (found != tree.end() && found->second.kind == FoundEntry::Kind::File &&
            held.count(path) == 0) {
            tree.erase(found);
            Touch(ParentOf(path));
        }
    }

    // What a session's first visit to a directory removes: partial files that waited too long.
    void Sweep(const std::string& directory) {
        const std::string prefix = directory + "/";
        std::vector<std::string> expired;
        for (auto entry = tree.lower_bound(prefix);
             entry != tree.end() && entry->first.starts_with(prefix); ++entry) {
            const std::string_view name = std::string_view(entry->first).substr(prefix.size());
            if (name.find('/') == std::string_view::npos && entry->second.aged &&
                IsPartialFileName(name)) {
                expired.push_back(entry->first);
            }
        }
        for (const std::string& path : expired) {
            RemoveUnheld(path);
        }
    }

    // The directory of the first count components, made where missing; none where one is no
    // directory of its own. A dry run makes none, and sweeps none: missing then says that one is
    // not there, and the directory is the deepest that is.
    std::optional<std::string> Open(const std::vector<std::string>& components, std::size_t count,
                                    bool& missing) {
        std::string directory;
        missing = false;
        for (std::size_t at = 0; at < count; ++at) {
            const std::string child = Join(directory, components[at]);
            const auto found = tree.find(child);
            if (found == tree.end() && dryRun) {
                missing = true;
                return directory;
            }
            if (found == tree.end()) {
                tree[child] = Node{};
                Touch(directory);
            } else if (found->second.kind != FoundEntry::Kind::Directory) {
                return std::nullopt;
            }
            directory = child;
            if (!dryRun && swept.count(directory) == 0 && Hold(SweptFolderCost)) {
                swept.insert(directory);
                Sweep(directory);
            }
        }
        mostHeld = std::max(mostHeld, count + offered.size() + HeldPartialsLimit + 8);
        return directory;
    }

    void FindPartial(OfferedFile& file) {
        const auto found = tree.find(file.partial);
        if (found == tree.end()) {
            return;
        }
        file.partialSeen = true;
        const Node& partial = found->second;
        if (partial.kind != FoundEntry::Kind::File ||
            static_cast<std::int64_t>(partial.bytes.size()) > *file.size || partial.aged) {
            if (!dryRun) {
                RemoveUnheld(file.partial);
            }
            return;
        }
        // One that this session writes or has offered already goes to the other file.
        if (held.count(file.partial) != 0) {
            file.partial.clear();
            return;
        }
        if (partial.bytes.empty()) {
            return;
        }
        file.offset = static_cast<std::int64_t>(partial.bytes.size());
        file.holds = true;
        if (!dryRun) {
            held.insert(file.partial);
        }
    }

    bool TakeProposal(const Propose& proposal) {
        if (offered.size() >= OfferLimit) {
            return false;
        }
        const std::optional<std::vector<std::string>> components =
            StoredPath(proposal.path, FileNameRules::Posix);
        if (!components || IsServersOwnName(components->back())) {
            AnswerOffer(OfferKind::Refuse, FileStatus::UnusableName);
            return true;
        }
        const bool directory = proposal.kind == EntryKind::Directory;
        bool missing = false;
        const std::optional<std::string> folder =
            Open(*components, components->size() - (directory ? 0 : 1), missing);
        if (!folder) {
            AnswerOffer(OfferKind::Refuse, FileStatus::CannotCreate);
            return true;
        }
        // A dry run's directory that would be made would take its files whole.
        if (missing) {
            AnswerOffer(directory ? OfferKind::Have : OfferKind::Send);
            return true;
        }
        if (directory) {
            // Beyond what the session may hold, the time is set at once.
            if (proposal.modifiedNanoseconds && !dryRun) {
                if (directoryTimes.count(proposal.path) != 0 ||
                    Hold(DeferredTimeCost + proposal.path.size())) {
                    directoryTimes[proposal.path] = *proposal.modifiedNanoseconds;
                } else {
                    tree.at(*folder).modified = *proposal.modifiedNanoseconds;
                }
            }
            AnswerOffer(OfferKind::Have);
            return true;
        }
        const std::string& name = components->back();
        const std::string path = Join(*folder, name);
        const auto held = tree.find(path);
        if (held != tree.end() && held->second.kind == FoundEntry::Kind::Directory && !keep) {
            AnswerOffer(OfferKind::Refuse, FileStatus::UnusableName);
            return true;
        }
        OfferedFile file;
        file.path = path;
        file.directory = *folder;
        file.name = name;
        file.size = proposal.size;
        file.modified = proposal.modifiedNanoseconds;
        file.permissions = proposal.permissions;
        const bool stored = held != tree.end() && held->second.kind == FoundEntry::Kind::File &&
                            proposal.size.has_value();
        const std::string* bytes = stored ? &held->second.bytes : nullptr;
        const bool sameSize = stored && static_cast<std::int64_t>(bytes->size()) == *proposal.size;
        // With --keep nothing is replaced, and the stored file of that size goes whole to the
        // client to be compared.
        if (keep && sameSize && !proposal.hash) {
            file.compared = HashOf(*bytes);
            file.offset = *proposal.size;
        } else if (stored) {
            std::optional<Hash128> hash = proposal.hash;
            if (hash && IsZero(*hash) && patchable != nullptr) {
                hash = HashOf(*bytes);
                Patch(ProposeHashAt, *hash);
            }
            const bool same = hash ? sameSize && HashOf(*bytes) == *hash
                                   : !keep && sameSize && proposal.modifiedNanoseconds &&
                                         held->second.modified &&
                                         *held->second.modified == *proposal.modifiedNanoseconds;
            if (same) {
                AnswerOffer(OfferKind::Have);
                return true;
            }
        }
        if (!file.compared && proposal.size && proposal.modifiedNanoseconds) {
            file.partial =
                Join(*folder, PartialFileName(PartialIdentity(proposal.path, *proposal.size,
                                                              *proposal.modifiedNanoseconds)));
            if (holding < HeldPartialsLimit) {
                FindPartial(file);
            }
        }
        const Hash128 offeredHash = file.compared ? *file.compared
                                    : file.holds  ? HashOf(tree.at(file.partial).bytes)
                                                  : Hash128{};
        AnswerOffer(OfferKind::Send, FileStatus::Stored, file.offset,
                    file.offset > 0 ? offeredHash : Hash128{});
        // A dry run's offers are all: no data follows them.
        if (dryRun) {
            return true;
        }
        holding += file.holds ? 1 : 0;
        offered.push_back(std::move(file));
        return true;
    }

    // What of the file was written goes; a partial file with it.
    void RemoveWorking(const Incoming& file) {
        if (!file.working.empty()) {
            tree.erase(file.working);
            held.erase(file.working);
        }
        if (file.created) {
            Touch(file.file.directory);
        }
    }

    // Refuses the file begun for room when the server did, and could.
    void CheckRoom() {
        if (!current->size || !ServerSays(FileStatus::NoRoom)) {
            return;
        }
        const std::int64_t needed = *current->size - current->received;
        if (needed <= static_cast<std::int64_t>(inputSize)) {
            Fail("a file of %lld bytes, of which %lld are to come and fit, was refused for room",
                 static_cast<long long>(*current->size), static_cast<long long>(needed));
        }
        Commit();
        RemoveWorking(*current);
        current->working.clear();
        current->refused = true;
        Answer(FileStatus::NoRoom);
    }

    bool BeginOffered(bool restart) {
        OfferedFile file = std::move(offered.front());
        offered.pop_front();
        holding -= file.holds ? 1 : 0;
        if (restart && file.offset == 0) {
            return false;
        }
        current.emplace();
        current->size = file.size;
        if (file.compared && !restart) {
            current->received = file.offset;
            current->file = std::move(file);
            return true;
        }
        // Bytes other than those stored come from the first, as any file's.
        file.compared.reset();
        current->created = true;
        if (file.holds && !restart) {
            current->working = file.partial;
            current->received = file.offset;
            current->bytes = tree.at(file.partial).bytes;
        } else {
            if (file.holds) {
                held.erase(file.partial);
            }
            // A partial file makes way only when it was there when the file was offered.
            if (file.partialSeen) {
                RemoveUnheld(file.partial);
            }
            if (!file.partial.empty() && tree.count(file.partial) == 0) {
                tree[file.partial] = Node{FoundEntry::Kind::File, "", {}, FileMode, false};
                held.insert(file.partial);
                current->working = file.partial;
            }
            Touch(file.directory);
        }
        current->file = std::move(file);
        CheckRoom();
        return true;
    }

    bool Begin(const FileHeader& header) {
        current.emplace();
        current->size = header.size;
        const std::optional<std::string> name =
            StoredSessionName(header.name, FileNameRules::Posix);
        const auto found = name ? tree.find(*name) : tree.end();
        if (!name || IsServersOwnName(*name) ||
            (!keep && found != tree.end() && found->second.kind == FoundEntry::Kind::Directory)) {
            Commit();
            current->refused = true;
            Answer(FileStatus::UnusableName);
            return true;
        }
        current->file.path = *name;
        current->file.name = *name;
        current->created = true;
        CheckRoom();
        return true;
    }

    bool Take(const Data& data) {
        const auto length = static_cast<std::int64_t>(data.bytes.size());
        if (current->size && current->received + length > *current->size) {
            return false;
        }
        current->received += length;
        if (!current->refused) {
            current->bytes += data.bytes;
            if (!current->working.empty()) {
                tree.at(current->working).bytes += data.bytes;
            }
        }
        return true;
    }

    // Puts a file that came whole in place, as the server does when it stores what has arrived.
    void Store(const Incoming& file) {
        const std::string& directory = file.file.directory;
        std::optional<std::string> place;
        if (keep) {
            for (int number = 0; number < KeptNameAttempts; ++number) {
                std::string kept = KeptName(file.file.name, number);
                if (kept.size() > LongestName) {
                    break;
                }
                if (tree.count(Join(directory, kept)) == 0) {
                    place = std::move(kept);
                    break;
                }
            }
        } else {
            const auto found = tree.find(Join(directory, file.file.name));
            // A file does not replace a directory.
            if (found == tree.end() || found->second.kind != FoundEntry::Kind::Directory) {
                place = file.file.name;
            }
        }
        RemoveWorking(file);
        if (!place) {
            Answer(FileStatus::WriteFailed);
            return;
        }
        const std::string path = Join(directory, *place);
        tree[path] = Node{FoundEntry::Kind::File, file.bytes, file.file.modified,
                          FileMode | (file.file.permissions & 0111U & ~SessionMask), false};
        Answer(FileStatus::Stored, path);
    }

    void Commit() {
        for (const Incoming& file : arrived) {
            Store(file);
        }
        arrived.clear();
    }

    bool Finish(const FileEnd& end) {
        const std::int64_t size = current->size ? *current->size : end.size.value_or(-1);
        if (current->size.has_value() == end.size.has_value() || current->received != size) {
            return false;
        }
        Incoming file = std::move(*current);
        current.reset();
        if (file.file.compared) {
            if (IsZero(end.hash)) {
                Patch(FrameHeaderSize, *file.file.compared);
            }
            if (end.hash != *file.file.compared && !(patchable != nullptr && IsZero(end.hash))) {
                return false;
            }
            Commit();
            Answer(FileStatus::Unchanged, file.file.path);
            return true;
        }
        if (file.refused) {
            return true;
        }
        const Hash128 hash = HashOf(file.bytes);
        if (IsZero(end.hash)) {
            Patch(FrameHeaderSize, hash);
        }
        if (hash != end.hash && !(patchable != nullptr && IsZero(end.hash))) {
            Commit();
            RemoveWorking(file);
            Answer(FileStatus::HashMismatch);
            return true;
        }
        arrived.push_back(std::move(file));
        if (arrived.size() >= CommitFiles) {
            Commit();
        }
        return true;
    }

    bool Drop() {
        Commit();
        const Incoming file = std::move(*current);
        current.reset();
        if (!file.refused) {
            RemoveWorking(file);
            Answer(FileStatus::Abandoned);
        }
        return true;
    }

    // False when the frame ends the session.
    bool Step(const Frame& frame) {
        const bool restart = std::holds_alternative<Restart>(frame);
        if (proposing && !current && !offered.empty() &&
            (restart || std::holds_alternative<Data>(frame) ||
             std::holds_alternative<FileEnd>(frame) || std::holds_alternative<Abandon>(frame))) {
            if (!BeginOffered(restart)) {
                return false;
            }
            if (restart) {
                return true;
            }
        }
        if (const auto* proposal = std::get_if<Propose>(&frame); proposal && proposing) {
            return TakeProposal(*proposal);
        }
        if (const auto* header = std::get_if<FileHeader>(&frame);
            header && !current && !proposing) {
            return Begin(*header);
        }
        if (const auto* data = std::get_if<Data>(&frame); data && current) {
            return Take(*data);
        }
        if (const auto* end = std::get_if<FileEnd>(&frame); end && current) {
            return Finish(*end);
        }
        if (std::holds_alternative<Abandon>(frame) && current) {
            return Drop();
        }
        if (std::holds_alternative<End>(frame) && !current && offered.empty()) {
            Commit();
            for (const auto& [path, nanoseconds] : directoryTimes) {
                tree.at(path).modified = nanoseconds;
            }
            expected.bye = true;
        }
        return false;
    }

    Tree& tree;
    const bool keep;
    const std::size_t inputSize;
    const Answers* answered;
    std::string* patchable = nullptr;
    // The pieces as the server receives them, the next of them, and what is left of the last.
    const std::vector<std::string_view>* pieces = nullptr;
    std::size_t next = 0;
    std::string_view pending;
    FrameDecoder decoder;
    // How much of the stream was fed to the decoder, and where the frame being played began.
    std::size_t consumed = 0;
    std::size_t at = 0;
    bool proposing = false;
    // The client hears the offers alone, and nothing is made, changed or held.
    bool dryRun = false;
    std::deque<OfferedFile> offered;
    // How many of them hold their partial files.
    std::ptrdiff_t holding = 0;
    std::optional<Incoming> current;
    // The files come whole that the server stores together.
    std::vector<Incoming> arrived;
    // The partial files that the session holds open, which no other may take or remove.
    std::set<std::string> held;
    std::set<std::string> swept;
    std::map<std::string, std::int64_t> directoryTimes;
    std::size_t heldBytes = 0;
    std::size_t mostHeld = 0;
    Answers expected;
};

std::string Described(const Frame& frame) {
    if (const auto* offer = std::get_if<Offer>(&frame)) {
        return "Offer of kind " + std::to_string(static_cast<int>(offer->kind)) + ", status " +
               std::to_string(static_cast<int>(offer->status)) + ", offset " +
               std::to_string(offer->offset);
    }
    if (const auto* result = std::get_if<FileResult>(&frame)) {
        return "FileResult of status " + std::to_string(static_cast<int>(result->status)) +
               " and name " + LoggedName(result->storedName);
    }
    return "a frame of type " + std::to_string(static_cast<int>(TypeOf(frame)));
}

bool SameAnswer(const Frame& got, const Frame& owed) {
    if (const auto* offer = std::get_if<Offer>(&got)) {
        const auto* owedOffer = std::get_if<Offer>(&owed);
        return owedOffer != nullptr && offer->kind == owedOffer->kind &&
               offer->status == owedOffer->status && offer->offset == owedOffer->offset &&
               offer->hash == owedOffer->hash;
    }
    const auto& result = std::get<FileResult>(got);
    const auto* owedResult = std::get_if<FileResult>(&owed);
    return owedResult != nullptr && result.status == owedResult->status &&
           result.storedName == owedResult->storedName;
}

}  // namespace

void CheckAnswers(const Answers& answered, const Answers& expected) {
    const std::size_t common = std::min(answered.frames.size(), expected.frames.size());
    for (std::size_t at = 0; at < common; ++at) {
        const Frame& got = answered.frames[at];
        if (!SameAnswer(got, expected.frames[at])) {
            Fail("answer %zu: the server sends %s; the input asks for %s", at + 1,
                 Described(got).c_str(), Described(expected.frames[at]).c_str());
        }
        // A refusal says why, and nothing else does.
        const auto* offer = std::get_if<Offer>(&got);
        const auto* result = std::get_if<FileResult>(&got);
        const bool refused =
            offer ? offer->kind == OfferKind::Refuse
                  : result->status != FileStatus::Stored && result->status != FileStatus::Unchanged;
        if (refused == (offer ? offer->reason : result->reason).empty()) {
            Fail("answer %zu: the server's %s comes with the reason %s", at + 1,
                 Described(got).c_str(),
                 LoggedName(offer ? offer->reason : result->reason).c_str());
        }
    }
    if (answered.frames.size() != expected.frames.size()) {
        Fail("the server sent %zu answers; the input asks for %zu", answered.frames.size(),
             expected.frames.size());
    }
    if (answered.bye != expected.bye) {
        Fail(expected.bye ? "the client ended the session and the server sent no Bye"
                          : "the server sent Bye to a session that did not end with End");
    }
}

namespace {

const char* KindName(FoundEntry::Kind kind) {
    switch (kind) {
    case FoundEntry::Kind::Directory:
        return "a directory";
    case FoundEntry::Kind::File:
        return "a file";
    case FoundEntry::Kind::Link:
        return "a link";
    }
    return "something";
}

}  // namespace

void CheckTree(const std::vector<FoundEntry>& found, const Tree& tree) {
    // Whatever the model says, nothing may stand where the rules would not store it: every entry
    // but the planted links is at a path they accept (each component is one they accept, as its
    // directory is an entry too), and every file of a name the server keeps for itself is one of
    // its partial files, which lies beside a path they accept and may be longer.
    for (const FoundEntry& entry : found) {
        const bool planted = entry.kind == FoundEntry::Kind::Link &&
                             (entry.path == DirectoryLink || entry.path == FileLink);
        const std::string_view name = NameOf(entry.path);
        const bool partial = entry.kind == FoundEntry::Kind::File && IsPartialFileName(name);
        if (!planted && ((entry.path.size() > LongestSessionPath && !partial) ||
                         !StoredPath(name, FileNameRules::Posix))) {
            Fail("%s is stored under %s, a path that the server refuses", KindName(entry.kind),
                 LoggedName(entry.path).c_str());
        }
        if (entry.kind == FoundEntry::Kind::File && IsServersOwnName(name) &&
            !IsPartialFileName(name)) {
            Fail("the server's working file %s is left", LoggedName(entry.path).c_str());
        }
    }
    auto model = tree.begin();
    for (const FoundEntry& entry : found) {
        if (model == tree.end() || entry.path < model->first) {
            Fail("%s %s is left, which the input did not store", KindName(entry.kind),
                 LoggedName(entry.path).c_str());
        }
        if (model->first < entry.path) {
            Fail("%s %s that the input stored is missing", KindName(model->second.kind),
                 LoggedName(model->first).c_str());
        }
        const Node& node = model->second;
        const char* what = KindName(node.kind);
        auto path = [&entry] { return LoggedName(entry.path); };
        if (entry.kind != node.kind) {
            Fail("%s is %s, and the input made it %s", path().c_str(), KindName(entry.kind), what);
        }
        if (entry.bytes != node.bytes) {
            Fail("%s %s holds %zu bytes other than the %zu that the input stored", what,
                 path().c_str(), entry.bytes.size(), node.bytes.size());
        }
        if (node.kind != FoundEntry::Kind::Link && entry.mode != node.mode) {
            Fail("%s %s has the permissions %o, and the input gave it %o", what, path().c_str(),
                 entry.mode, node.mode);
        }
        if (node.modified && entry.modifiedNanoseconds != *node.modified) {
            Fail("%s %s has the time %lld, and the input gave it %lld", what, path().c_str(),
                 static_cast<long long>(entry.modifiedNanoseconds),
                 static_cast<long long>(*node.modified));
        }
        ++model;
    }
    if (model != tree.end()) {
        Fail("%s %s that the input stored is missing", KindName(model->second.kind),
             LoggedName(model->first).c_str());
    }
}

void AgePartials(const Scene& scene, Tree& tree) {
    const auto aged =
        std::chrono::system_clock::now() - PartialFileLifetime - std::chrono::hours(24);
    scene.SetFileTimes(
        [](std::string_view name) { return IsPartialFileName(name); },
        std::chrono::duration_cast<std::chrono::nanoseconds>(aged.time_since_epoch()).count());
    for (auto& [path, node] : tree) {
        if (node.kind == FoundEntry::Kind::File && IsPartialFileName(NameOf(path))) {
            node.aged = true;
            node.modified.reset();
        }
    }
}

Played PlaySession(Tree& tree, bool keep, std::size_t inputSize, const Answers* answered,
                   std::string& stream, const std::vector<std::string_view>& pieces) {
    Session session(tree, keep, inputSize, answered);
    Played played;
    played.answers = session.Run(stream, pieces);
    played.mostHeld = session.MostHeld();
    return played;
}
