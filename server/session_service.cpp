// The server's half of ferry's own session: a stream of frames, each file stored once its bytes
// and their hash have come, and answered with what became of it. The store rules are the lockstep
// server's; what differs is that a file it cannot store no longer ends the connection.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "console/activity_log.h"
#include "console/console.h"
#include "console/progress.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "rules/addresses.h"
#include "rules/log_text.h"
#include "rules/names.h"
#include "rules/working_names.h"
#include "sealed/noise.h"
#include "sealed/sealing.h"
#include "server/lobby.h"
#include "server/serving.h"
#include "server/session_service.h"
#include "session/frame_stream.h"
#include "store/content_hash.h"

namespace {

constexpr std::uint32_t OfferedFeatures = Feature::Folders | Feature::Resume;
// Directories whose times wait for the end of the session, when the files in them have come;
// beyond these, a directory's time is set at once and may be changed by what comes into it.
constexpr std::size_t DeferredTimesLimit = 100000;
// Directories looked through for leftovers in one session, beyond which no more are.
constexpr std::size_t SweptFoldersLimit = 100000;
// Partial files held open for offers whose data has not come.
constexpr std::ptrdiff_t HeldPartialsLimit = 64;
// The answers gather until this many bytes, or until the client's frames have all been read.
constexpr std::size_t AnswerBatch = std::size_t{16} * 1024;
// Files that have arrived whole are stored together, up to these many files (each held open until
// then) or bytes, or once the client has sent nothing more for CommitPause: one sync of the disk
// then serves them all, where a sync of each would cost a journal commit a file.
constexpr std::size_t CommitFiles = 256;
constexpr std::int64_t CommitBytes = std::int64_t{64} * 1024 * 1024;
constexpr std::chrono::milliseconds CommitPause{20};

using Clock = std::chrono::steady_clock;

struct CloseStream {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, CloseStream>;

FileNameRules RulesHere() {
    return platform::HasWindowsFileNames ? FileNameRules::Windows : FileNameRules::Posix;
}

// Whether a file of the server is the one proposed, as far as its size and time tell: times are
// compared at the step that this system's file systems keep.
bool LooksUnchanged(const platform::EntryStatus& held, const Propose& proposal) {
    constexpr std::int64_t step = platform::ModifiedTimeStep;
    auto floorDivided = [](std::int64_t time) { return time / step - (time % step < 0 ? 1 : 0); };
    return held.kind == platform::EntryKind::File && proposal.size == held.size &&
           proposal.modifiedNanoseconds &&
           floorDivided(*proposal.modifiedNanoseconds) == floorDivided(held.modifiedNanoseconds);
}

// What identifies a file whose transfer may be resumed, for the name of its partial file.
Hash128 PartialIdentity(const Propose& proposal) {
    ContentHash identity;
    identity.Add(proposal.path);
    const std::string numbers = std::string(1, '\0') + std::to_string(*proposal.size) + " " +
                                std::to_string(*proposal.modifiedNanoseconds);
    identity.Add(numbers);
    return identity.Digest();
}

// The directories of a session's paths, each opened by handle from the server's directory down;
// the chain of the last path is kept, as files come a directory at a time.
class FolderTree {
public:
    using Entered = std::function<void(const platform::Folder&)>;
    FolderTree(std::shared_ptr<const platform::Folder> root, Entered entered)
        : root(std::move(root)), entered(std::move(entered)) {}

    // The directory that holds the first count components, each made when missing; none, with the
    // system's error, when one is not a directory of its own or cannot be made.
    std::shared_ptr<const platform::Folder> Open(const std::vector<std::string>& components,
                                                 std::size_t count, int& error) {
        std::size_t shared = 0;
        while (shared < count && shared < opened.size() && opened[shared] == components[shared]) {
            ++shared;
        }
        opened.resize(shared);
        chain.resize(shared);
        while (opened.size() < count) {
            const std::shared_ptr<const platform::Folder>& parent =
                chain.empty() ? root : chain.back();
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

private:
    std::shared_ptr<const platform::Folder> root;
    Entered entered;
    std::vector<std::string> opened;
    std::vector<std::shared_ptr<const platform::Folder>> chain;
};

FileStatus StatusOf(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::UnusableName:
        return FileStatus::UnusableName;
    case ExchangeOutcome::UnusableSize:
        return FileStatus::UnusableSize;
    case ExchangeOutcome::CannotCreate:
        return FileStatus::CannotCreate;
    case ExchangeOutcome::NoRoom:
        return FileStatus::NoRoom;
    case ExchangeOutcome::HashMismatch:
        return FileStatus::HashMismatch;
    case ExchangeOutcome::Abandoned:
        return FileStatus::Abandoned;
    default:
        return FileStatus::WriteFailed;
    }
}

// What is said of entries after a file, once what is said of the file itself has been: the
// console and the log show every entry in the order the client proposed them.
struct SaidAfter {
    std::vector<std::function<void()>> sayings;
    SaidAfter() = default;
    explicit SaidAfter(std::vector<std::function<void()>> sayings) : sayings(std::move(sayings)) {}
    SaidAfter(const SaidAfter&) = delete;
    SaidAfter& operator=(const SaidAfter&) = delete;
    ~SaidAfter() {
        for (const std::function<void()>& say : sayings) {
            say();
        }
    }
};

// A file that has come whole with the hash its sender gave, waiting to be stored with others.
struct Arrived {
    std::unique_ptr<IncomingFile> file;
    std::optional<std::int64_t> modified;
    unsigned permissions = 0;
    std::string announced;
    std::vector<std::function<void()>> after;
};

// A file offered to the client, whose data has not begun to come.
struct OfferedFile {
    std::vector<std::function<void()>> after;
    std::string path;
    std::vector<std::string> components;
    std::shared_ptr<const platform::Folder> folder;
    std::string name;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> modified;
    unsigned permissions = 0;
    // Empty for a file whose transfer cannot be resumed.
    std::string partialName;
    // The partial file continued, held since it was offered, and the hash of its bytes.
    OpenFile partial;
    std::int64_t offset = 0;
    ContentHash hash;
    // With --keep: the file stored under the name is offered whole, to be compared by its hash.
    bool compared = false;
    // Whether an entry had the partial file's name when the file was offered.
    bool partialSeen = false;
};

// One file on its way in. Without an IncomingFile it is refused already, and its data is taken and
// dropped until its end.
struct Receiving {
    // (cppcheck does not see the members used through the optional.)
    // cppcheck-suppress unusedStructMember
    std::vector<std::function<void()>> after;
    // The stored file, which the client's own bytes hash as: nothing is written.
    // cppcheck-suppress unusedStructMember
    bool compared = false;
    std::string announced;
    std::optional<std::int64_t> modified;
    unsigned permissions = 0;
    std::unique_ptr<IncomingFile> file;
    std::optional<std::int64_t> size;
    std::int64_t received = 0;
    ContentHash hash;
    std::unique_ptr<ProgressMeter> meter;
};

class SessionServer {
public:
    SessionServer(Connection& connection, const Settings& settings, CodeTries* tries)
        : connection(connection),
          settings(settings),
          tries(tries),
          log(settings.verbose, ClientOf(connection.Peer())),
          frames(connection) {}

    void Serve(int clientVersion);

private:
    // With a secret code: the client's handshake taken and answered, or the client refused.
    Outcome ProveSecret(int clientVersion, const Welcome& welcome, const Hello& hello);
    // Each returns the outcome that ends the session, or Done to go on.
    Outcome TakeProposal(const Propose& proposal);
    Outcome RefuseProposal(const std::string& path, const Outcome& why);
    void SayInTurn(std::function<void()> say);
    void FindPartial(OfferedFile& file);
    // Begins the file offered first, whose data has begun to come; from its first byte with
    // restart.
    Outcome BeginOffered(bool restart);
    void DeferTime(const std::string& path, std::int64_t nanoseconds,
                   const platform::Folder& folder);
    void SetDirectoryTimes();
    Outcome Begin(FileHeader& header);
    // The file begun, once made or not: refused when it could not be, or when what is still to
    // come of it does not fit.
    Outcome Receive(std::unique_ptr<IncomingFile> file, bool created);
    // Takes one frame of the client's.
    Outcome Step(Frame& frame);
    Outcome Take(const Data& data);
    Outcome Finish(const FileEnd& end);
    Outcome Drop();

    // Answers the file begun with its failure, and takes the rest of its data for nothing.
    Outcome Refuse(const Outcome& why);
    Outcome Answer(FileResult result);
    // Answers go out in batches: once the batch is full, and before the server waits for more.
    Outcome Queue(const Frame& frame);
    // Stores the files that have arrived whole, and answers them.
    Outcome Commit();
    Outcome SendAnswers();
    void EndWith(ExchangeOutcome outcome) const;

    Connection& connection;
    const Settings& settings;
    CodeTries* tries;
    ActivityLog log;
    FrameStream frames;
    // Once the handshake is done, what seals the answers.
    std::unique_ptr<Sealer> sealer;
    // Whether the client's tries wait for its first sealed frame to count its code right.
    bool codeUnconfirmed = false;
    // Whether the client proposes its entries (folders and resume taken).
    bool proposing = false;
    std::unique_ptr<FolderTree> tree;
    // The directories of the files whose data comes, which follow the proposals' order.
    std::unique_ptr<FolderTree> dataTree;
    std::shared_ptr<const platform::Folder> root;
    std::deque<OfferedFile> offered;
    std::map<std::string, std::int64_t> directoryTimes;
    std::set<std::string> swept;
    std::optional<Receiving> current;
    std::string out;
    std::string answers;
    std::vector<Arrived> arrived;
    std::int64_t arrivedBytes = 0;
    bool ended = false;
};

Outcome SessionServer::Queue(const Frame& frame) {
    if (!AppendFrame(answers, frame)) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    return answers.size() >= AnswerBatch ? SendAnswers() : Outcome{};
}

Outcome SessionServer::SendAnswers() {
    if (answers.empty()) {
        return {};
    }
    if (sealer) {
        std::string_view sealed;
        if (!sealer->Seal(answers, sealed)) {
            return {ExchangeOutcome::ConnectionFailed, 0};
        }
        answers.clear();
        return SendText(connection, sealed);
    }
    Outcome sent = SendText(connection, answers);
    answers.clear();
    return sent;
}

Outcome SessionServer::ProveSecret(int clientVersion, const Welcome& welcome, const Hello& hello) {
    const auto refuse = [this](ExchangeOutcome outcome, const char* reason) {
        out.clear();
        (void)AppendFrame(out, Refusal{reason});
        (void)SendText(connection, out);
        return Outcome{outcome, 0};
    };
    if ((hello.features & Feature::SharedSecret) == 0) {
        return refuse(ExchangeOutcome::NoSecret,
                      "this server serves only clients that hold its secret code: give it with "
                      "--secret-file, FERRY_SECRET or --secret");
    }
    Frame frame;
    if (Outcome received = frames.Receive(frame); !received.IsDone()) {
        return received;
    }
    const auto* message = std::get_if<Handshake>(&frame);
    if (message == nullptr) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    NnPsk0Handshake handshake(NnPsk0Handshake::Role::Responder, *settings.sharedKey,
                              SealedSessionPrologue(clientVersion, welcome, hello));
    std::string payload;
    const IpAddress address = ClientOf(connection.Peer()).address;
    if (!handshake.ReadMessage(message->message, payload)) {
        if (tries != nullptr) {
            tries->Count(address, false);
        }
        return refuse(ExchangeOutcome::WrongSecret, "wrong secret code");
    }
    // A message 1 recorded from a right session is right again: the code is taken for proved
    // only once a frame sealed with this session's keys has opened.
    codeUnconfirmed = tries != nullptr;
    out.clear();
    (void)AppendFrame(out, Handshake{handshake.WriteMessage({})});
    if (Outcome sent = SendText(connection, out); !sent.IsDone()) {
        return sent;
    }
    NnPsk0Handshake::Ciphers ciphers = handshake.Split();
    // The client sends with the first cipher, and the server with the second. The client's frames
    // are opened ahead, while the server stores what came before them.
    frames.OpenWith(Opener(std::move(ciphers.receive)), true);
    sealer = std::make_unique<Sealer>(std::move(ciphers.send));
    log.Say("proved the secret code; the session is sealed");
    return {};
}

void SessionServer::SayInTurn(std::function<void()> say) {
    if (!offered.empty()) {
        offered.back().after.push_back(std::move(say));
    } else if (current) {
        current->after.push_back(std::move(say));
    } else if (!arrived.empty()) {
        arrived.back().after.push_back(std::move(say));
    } else {
        say();
    }
}

Outcome SessionServer::RefuseProposal(const std::string& path, const Outcome& why) {
    std::string reason = WordsFor(why.kind).logReason;
    if (why.kind == ExchangeOutcome::CannotCreate) {
        reason += ": " + platform::ErrorText(why.systemError);
    }
    SayInTurn([this, path, why] {
        (void)TellRefusal(log, LoggedName(path) + " not stored: ", why, nullptr);
    });
    return Queue(
        Offer{OfferKind::Refuse, StatusOf(why.kind), 0, {}, reason.substr(0, ReasonLimit)});
}

void SessionServer::DeferTime(const std::string& path, std::int64_t nanoseconds,
                              const platform::Folder& folder) {
    if (directoryTimes.size() < DeferredTimesLimit || directoryTimes.contains(path)) {
        directoryTimes[path] = nanoseconds;
    } else {
        folder.SetModifiedTime(nanoseconds);
    }
}

void SessionServer::SetDirectoryTimes() {
    // Opened again, as the session holds only the directories of its last path.
    FolderTree walk(root, nullptr);
    for (const auto& [path, nanoseconds] : directoryTimes) {
        const std::optional<std::vector<std::string>> components = StoredPath(path, RulesHere());
        int error = 0;
        if (std::shared_ptr<const platform::Folder> folder =
                components ? walk.Open(*components, components->size(), error) : nullptr) {
            folder->SetModifiedTime(nanoseconds);
        }
    }
    directoryTimes.clear();
}

void SessionServer::FindPartial(OfferedFile& file) {
    const std::optional<platform::EntryStatus> status = file.folder->Look(file.partialName);
    if (!status) {
        return;
    }
    file.partialSeen = true;
    if (status->kind != platform::EntryKind::File || status->size > *file.size ||
        IsExpiredPartial(status->modifiedNanoseconds)) {
        file.folder->RemoveUnheldFile(file.partialName);
        return;
    }
    OpenFile partial(file.folder->OpenExistingFile(file.partialName));
    if (!partial) {
        return;
    }
    std::setvbuf(partial.get(), nullptr, _IONBF, 0);
    // Another server writing it now would change it under the hash; it keeps it, this one sends
    // the file whole under a temporary name.
    if (!file.folder->HoldFile(partial.get(), file.partialName)) {
        file.partialName.clear();
        return;
    }
    ContentHash hash;
    const std::optional<std::int64_t> length = hash.AddFromFile(partial.get());
    if (!length || *length == 0 || *length > *file.size) {
        return;
    }
    file.offset = *length;
    file.hash = std::move(hash);
    file.partial = std::move(partial);
}

Outcome SessionServer::TakeProposal(const Propose& proposal) {
    if (offered.size() >= OfferLimit) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    const std::optional<std::vector<std::string>> components =
        StoredPath(proposal.path, RulesHere());
    if (!components || IsServersOwnName(components->back())) {
        return RefuseProposal(proposal.path, {ExchangeOutcome::UnusableName, 0});
    }
    const bool directory = proposal.kind == EntryKind::Directory;
    int error = 0;
    std::shared_ptr<const platform::Folder> folder =
        tree->Open(*components, components->size() - (directory ? 0 : 1), error);
    if (!folder) {
        return RefuseProposal(proposal.path, {ExchangeOutcome::CannotCreate, error});
    }
    if (directory) {
        if (proposal.modifiedNanoseconds) {
            DeferTime(proposal.path, *proposal.modifiedNanoseconds, *folder);
        }
        return Queue(Offer{OfferKind::Have, FileStatus::Stored, 0, {}, ""});
    }
    const std::string& name = components->back();
    const std::optional<platform::EntryStatus> held = folder->Look(name);
    if (held && held->kind == platform::EntryKind::Directory && !settings.keep) {
        return RefuseProposal(proposal.path, {ExchangeOutcome::UnusableName, 0});
    }
    // With --keep nothing is replaced, and a size and time alone do not say that the content is
    // the same: the client compares its file with the one stored, by hash, before it sends any.
    OfferedFile file;
    if (held && held->kind == platform::EntryKind::File && proposal.size && !proposal.hash &&
        settings.keep && held->size == *proposal.size) {
        const OpenFile stored(folder->OpenForReading(name));
        file.compared = stored && file.hash.AddFromFile(stored.get()) == proposal.size;
        if (!file.compared) {
            file.hash = ContentHash();
        }
    }
    if (held && held->kind == platform::EntryKind::File && proposal.size && !file.compared) {
        bool same = false;
        if (proposal.hash) {
            ContentHash hash;
            const OpenFile stored(held->size == *proposal.size ? folder->OpenForReading(name)
                                                               : nullptr);
            same = stored && hash.AddFromFile(stored.get()) == proposal.size &&
                   hash.Digest() == *proposal.hash;
        } else {
            same = !settings.keep && LooksUnchanged(*held, proposal);
        }
        if (same) {
            SayInTurn([this, path = proposal.path] {
                log.Say(LoggedName(path) + " unchanged, not sent");
            });
            return Queue(Offer{OfferKind::Have, FileStatus::Stored, 0, {}, ""});
        }
    }
    file.path = proposal.path;
    file.folder = std::move(folder);
    file.name = name;
    file.size = proposal.size;
    file.modified = proposal.modifiedNanoseconds;
    file.permissions = proposal.permissions;
    if (file.compared) {
        file.offset = *proposal.size;
    } else if (proposal.size && proposal.modifiedNanoseconds) {
        file.partialName = PartialFileName(PartialIdentity(proposal));
        // Each partial file offered stays open until its data comes; past a few, the files go
        // whole, so that no client can run the server out of descriptors.
        const auto heldPartials =
            std::count_if(offered.begin(), offered.end(),
                          [](const OfferedFile& other) { return other.partial != nullptr; });
        if (heldPartials < HeldPartialsLimit) {
            FindPartial(file);
        }
    }
    const Offer offer{OfferKind::Send, FileStatus::Stored, file.offset,
                      file.offset > 0 ? file.hash.Digest() : Hash128{}, ""};
    // The directory is opened again when the data begins: held for every file offered, a tree
    // of many small directories would run the server out of descriptors.
    file.folder.reset();
    file.components = *components;
    offered.push_back(std::move(file));
    return Queue(offer);
}

Outcome SessionServer::BeginOffered(bool restart) {
    OfferedFile offer = std::move(offered.front());
    offered.pop_front();
    if (restart && offer.offset == 0) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    current.emplace();
    current->after = std::move(offer.after);
    current->announced = offer.path;
    int error = 0;
    offer.folder = dataTree->Open(offer.components, offer.components.size() - 1, error);
    if (!offer.folder) {
        return Refuse({ExchangeOutcome::CannotCreate, error});
    }
    current->size = offer.size;
    current->modified = offer.modified;
    current->permissions = offer.permissions;
    if (offer.compared && !restart) {
        current->compared = true;
        current->received = offer.offset;
        current->hash = std::move(offer.hash);
        return {};
    }
    auto file = std::make_unique<IncomingFile>();
    bool created = true;
    if (offer.partial && !restart) {
        log.Say(LoggedName(offer.path) + " resumes after " + std::to_string(offer.offset) +
                " bytes");
        file->Continue(offer.folder, offer.name, offer.path, offer.partialName,
                       offer.partial.release(), offer.offset);
        current->received = offer.offset;
        current->hash = std::move(offer.hash);
    } else {
        // Closed first, so that the partial file it held can make way for a new one.
        offer.partial.reset();
        created = offer.partialName.empty()
                      ? file->Create(offer.folder, offer.name, offer.path)
                      : file->CreateResumable(offer.folder, offer.name, offer.path,
                                              offer.partialName, offer.partialSeen);
    }
    return Receive(std::move(file), created);
}

Outcome SessionServer::Receive(std::unique_ptr<IncomingFile> file, bool created) {
    if (!created) {
        const int error = platform::LastFileError();
        current->file = std::move(file);
        return Refuse({ExchangeOutcome::CannotCreate, error});
    }
    const bool fits = !current->size || file->FitsOnDisk(*current->size);
    const std::int64_t held = file->Held();
    current->file = std::move(file);
    if (!fits) {
        return Refuse({ExchangeOutcome::NoRoom, 0});
    }
    if (current->size) {
        current->meter = std::make_unique<ProgressMeter>(*current->size - held);
    }
    return {};
}

void SessionServer::EndWith(ExchangeOutcome outcome) const {
    // A file begun and not ended is removed before the line that says the connection ended.
    const OutcomeWords words = WordsFor(outcome);
    Report("%s", words.serverLine);
    log.Say(std::string("ended: ") + words.logReason);
}

Outcome SessionServer::Answer(FileResult result) {
    if (result.reason.size() > ReasonLimit) {
        result.reason.resize(ReasonLimit);
    }
    return Queue(result);
}

Outcome SessionServer::Refuse(const Outcome& why) {
    // The files before it are answered first, as every answer keeps the files' order.
    if (Outcome stored = Commit(); !stored.IsDone()) {
        return stored;
    }
    const std::string reason = TellRefusal(
        log, LoggedName(current->announced) + " not stored: ", why, std::move(current->file));
    current->meter.reset();
    return Answer({StatusOf(why.kind), "", reason});
}

Outcome SessionServer::Begin(FileHeader& header) {
    current.emplace();
    current->announced = std::move(header.name);
    current->size = header.size;
    const std::optional<std::string> name = NameToStore(
        StoredSessionName(current->announced, platform::HasWindowsFileNames ? FileNameRules::Windows
                                                                            : FileNameRules::Posix),
        settings.keep);
    if (!name) {
        return Refuse({ExchangeOutcome::UnusableName, 0});
    }
    auto file = std::make_unique<IncomingFile>();
    const bool created = file->Create(*name);
    return Receive(std::move(file), created);
}

Outcome SessionServer::Take(const Data& data) {
    const auto length = static_cast<std::int64_t>(data.bytes.size());
    // More than the header announced: the client's framing cannot be trusted for the next file.
    if (current->size && current->received + length > *current->size) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    const std::int64_t before = current->received;
    current->received += length;
    if (!current->file) {
        return {};
    }
    current->hash.Add(data.bytes);
    const int bytes = static_cast<int>(length);
    if (!current->size && !current->file->FitsOnDiskAfter(before, bytes)) {
        return Refuse({ExchangeOutcome::NoRoom, 0});
    }
    if (!current->file->Write(data.bytes.data(), bytes)) {
        return Refuse({ExchangeOutcome::WriteFailed, platform::LastFileError()});
    }
    if (current->meter) {
        current->meter->Advance(length);
    }
    return {};
}

Outcome SessionServer::Finish(const FileEnd& end) {
    SaidAfter following(std::move(current->after));
    // A size given twice, or twice not at all, or bytes short of it, is framing gone wrong.
    const std::int64_t size = current->size ? *current->size : end.size.value_or(-1);
    if (current->size.has_value() == end.size.has_value() || current->received != size) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    Receiving file = std::move(*current);
    current.reset();
    if (file.compared) {
        // The client said that its bytes are those stored, and its hash must say so too.
        if (file.hash.Digest() != end.hash) {
            return {ExchangeOutcome::OutOfStep, 0};
        }
        if (Outcome stored = Commit(); !stored.IsDone()) {
            return stored;
        }
        log.Say(LoggedName(file.announced) + " unchanged, not stored again");
        return Answer({FileStatus::Unchanged, file.announced, ""});
    }
    if (!file.file) {
        return {};
    }
    file.meter.reset();
    if (file.hash.Digest() != end.hash) {
        current = std::move(file);
        Outcome answered = Refuse({ExchangeOutcome::HashMismatch, 0});
        current.reset();
        return answered;
    }
    // Stored with the files that follow it closely, in one sync of the disk for all of them.
    arrivedBytes += file.file->Size();
    arrived.push_back({std::move(file.file), file.modified, file.permissions, file.announced,
                       std::move(following.sayings)});
    following.sayings.clear();
    return arrived.size() >= CommitFiles || arrivedBytes >= CommitBytes ? Commit() : Outcome{};
}

Outcome SessionServer::Commit() {
    std::vector<Arrived> batch = std::move(arrived);
    arrived.clear();
    arrivedBytes = 0;
    std::vector<int> errors(batch.size(), 0);
    std::vector<char> ready(batch.size(), 0);
    std::vector<std::FILE*> streams;
    for (std::size_t at = 0; at < batch.size(); ++at) {
        ready[at] = batch[at].file->Prepare(batch[at].modified, batch[at].permissions) ? 1 : 0;
        if (ready[at] != 0) {
            streams.push_back(batch[at].file->Stream());
        } else {
            errors[at] = platform::LastFileError();
        }
    }
    if (!platform::SyncFiles(streams)) {
        const int error = platform::LastFileError();
        for (std::size_t at = 0; at < batch.size(); ++at) {
            errors[at] = ready[at] != 0 ? error : errors[at];
            ready[at] = 0;
        }
    }
    std::vector<std::shared_ptr<const platform::Folder>> folders;
    for (std::size_t at = 0; at < batch.size(); ++at) {
        if (ready[at] == 0) {
            continue;
        }
        ready[at] = batch[at].file->Place(settings.keep) ? 1 : 0;
        const std::shared_ptr<const platform::Folder>& folder = batch[at].file->Folder();
        if (ready[at] == 0) {
            errors[at] = platform::LastFileError();
        } else if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    // The new names are on the disk before any file is said to be stored: the directory's own
    // sync for one, a sync of the file system again for several.
    if (folders.size() == 1) {
        folders.front()->Sync();
    } else if (folders.size() > 1 && !platform::SyncFiles(streams)) {
        const int error = platform::LastFileError();
        for (std::size_t at = 0; at < batch.size(); ++at) {
            errors[at] = ready[at] != 0 ? error : errors[at];
            ready[at] = 0;
        }
    }
    Outcome answered;
    for (std::size_t at = 0; at < batch.size(); ++at) {
        const SaidAfter following(std::move(batch[at].after));
        Outcome step;
        if (ready[at] != 0) {
            const std::string stored =
                TellStored(log, connection, settings, std::move(batch[at].file));
            step = Answer({FileStatus::Stored, stored, ""});
        } else {
            const std::string reason =
                TellRefusal(log, LoggedName(batch[at].announced) + " not stored: ",
                            {ExchangeOutcome::WriteFailed, errors[at]}, std::move(batch[at].file));
            step = Answer({FileStatus::WriteFailed, "", reason});
        }
        if (answered.IsDone()) {
            answered = step;
        }
    }
    return answered;
}

Outcome SessionServer::Drop() {
    if (Outcome stored = Commit(); !stored.IsDone()) {
        return stored;
    }
    const SaidAfter following(std::move(current->after));
    Receiving file = std::move(*current);
    current.reset();
    // A file refused already has had its answer; one offered whole to be compared has had none.
    if (!file.file && !file.compared) {
        return {};
    }
    file.meter.reset();
    file.file.reset();
    log.Say(LoggedName(file.announced) +
            " not stored: " + WordsFor(ExchangeOutcome::Abandoned).logReason);
    return Answer({FileStatus::Abandoned, "", WordsFor(ExchangeOutcome::Abandoned).logReason});
}

void SessionServer::Serve(int clientVersion) {
    const int version = std::min(clientVersion, SessionVersion);
    log.Say("speaks ferry's own session, version " + std::to_string(version));
    const std::uint32_t features =
        OfferedFeatures | (settings.sharedKey ? Feature::SharedSecret : 0U);
    const Welcome welcome{version, features};
    out.clear();
    (void)AppendFrame(out, welcome);
    if (Outcome sent = SendText(connection, out); !sent.IsDone()) {
        EndWith(sent.kind);
        return;
    }
    Frame frame;
    if (Outcome received = frames.Receive(frame); !received.IsDone()) {
        EndWith(received.kind);
        return;
    }
    const Hello* hello = std::get_if<Hello>(&frame);
    // Folders come only with the proposals that carry their paths.
    if (hello == nullptr || hello->version != version || (hello->features & ~features) != 0 ||
        (hello->features & (Feature::Folders | Feature::Resume)) == Feature::Folders) {
        EndWith(ExchangeOutcome::OutOfStep);
        return;
    }
    if (settings.sharedKey) {
        if (Outcome proved = ProveSecret(clientVersion, welcome, *hello); !proved.IsDone()) {
            EndWith(proved.kind);
            return;
        }
    }
    proposing = (hello->features & Feature::Resume) != 0;
    if (proposing) {
        root = platform::Folder::Working();
        if (!root) {
            EndWith(ExchangeOutcome::CannotCreate);
            return;
        }
        dataTree = std::make_unique<FolderTree>(root, nullptr);
        tree = std::make_unique<FolderTree>(root, [this](const platform::Folder& folder) {
            if (swept.size() < SweptFoldersLimit && swept.insert(folder.Path()).second) {
                SweepLeftovers(folder, settings.verbose);
            }
        });
    }
    for (;;) {
        Outcome step;
        bool ready = false;
        if (!frames.HasBufferedBytes()) {
            step = SendAnswers();
            // Files that have arrived whole wait a moment for more to be stored with them.
            if (step.IsDone() && !arrived.empty()) {
                step = frames.ReceiveWithin(CommitPause, frame, ready);
                if (step.IsDone() && !ready) {
                    step = Commit();
                }
                if (step.IsDone() && !ready) {
                    step = SendAnswers();
                }
            }
        }
        if (step.IsDone() && !ready) {
            step = frames.Receive(frame);
        }
        if (codeUnconfirmed && (frames.AnyOpened() || step.kind == ExchangeOutcome::Forged)) {
            tries->Count(ClientOf(connection.Peer()).address, frames.AnyOpened());
            codeUnconfirmed = false;
        }
        if (step.IsDone()) {
            step = Step(frame);
        }
        if (ended) {
            return;
        }
        if (!step.IsDone()) {
            // Files that came whole are stored all the same, and said of first.
            (void)Commit();
            // What arrived of a file whose transfer broke stays, to be resumed.
            if (current && current->file) {
                current->file->KeepPartial();
            }
            {
                const SaidAfter following(current ? std::move(current->after)
                                                  : std::vector<std::function<void()>>{});
                current.reset();
            }
            for (OfferedFile& file : offered) {
                const SaidAfter following(std::move(file.after));
            }
            offered.clear();
            (void)SendAnswers();
            EndWith(step.kind);
            return;
        }
    }
}

Outcome SessionServer::Step(Frame& frame) {
    const bool dataOfOffered =
        proposing && !current && !offered.empty() &&
        (std::holds_alternative<Data>(frame) || std::holds_alternative<FileEnd>(frame) ||
         std::holds_alternative<Abandon>(frame) || std::holds_alternative<Restart>(frame));
    if (dataOfOffered) {
        if (Outcome begun = BeginOffered(std::holds_alternative<Restart>(frame));
            !begun.IsDone() || std::holds_alternative<Restart>(frame)) {
            return begun;
        }
    }
    if (const auto* proposal = std::get_if<Propose>(&frame); proposal != nullptr && proposing) {
        return TakeProposal(*proposal);
    }
    if (auto* header = std::get_if<FileHeader>(&frame);
        header != nullptr && !current && !proposing) {
        return Begin(*header);
    }
    if (const auto* data = std::get_if<Data>(&frame); data != nullptr && current) {
        return Take(*data);
    }
    if (const auto* end = std::get_if<FileEnd>(&frame); end != nullptr && current) {
        return Finish(*end);
    }
    if (std::holds_alternative<Abandon>(frame) && current) {
        return Drop();
    }
    if (std::holds_alternative<End>(frame) && !current && offered.empty()) {
        if (Outcome stored = Commit(); !stored.IsDone()) {
            return stored;
        }
        SetDirectoryTimes();
        if (Outcome sent = Queue(Bye{}); !sent.IsDone()) {
            return sent;
        }
        if (Outcome sent = SendAnswers(); !sent.IsDone()) {
            return sent;
        }
        Report("Connection Ended......\n");
        log.Say("ended");
        ended = true;
        return {};
    }
    // A frame out of its place, or one that only a server sends.
    return {ExchangeOutcome::OutOfStep, 0};
}

}  // namespace

void ServeSession(Connection& connection, const Settings& settings, int clientVersion,
                  CodeTries* tries) {
    SessionServer(connection, settings, tries).Serve(clientVersion);
}
