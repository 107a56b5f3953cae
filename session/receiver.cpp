// The receiving role of ferry's own session: a stream of frames, each file stored once its bytes
// and their hash have come, and answered with what became of it. The store rules are the lockstep
// server's; what differs is that a file it cannot store no longer ends the connection.
#include "session/receiver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "console/ledger.h"
#include "console/progress.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "rules/log_text.h"
#include "rules/names.h"
#include "rules/working_names.h"
#include "session/frames.h"
#include "session/offer_policy.h"
#include "session/path_memory.h"
#include "store/commit.h"
#include "store/content_hash.h"
#include "store/folder_tree.h"
#include "store/incoming_file.h"
#include "store/partial_files.h"
#include "store/room.h"

namespace {

// The answers gather until this many bytes, or until the client's frames have all been read.
constexpr std::size_t AnswerBatch = std::size_t{16} * 1024;
// Files that have arrived whole are stored together, up to the client's share of files held open
// until then, or these many bytes, or once the client has sent nothing more for CommitPause: one
// sync of the disk then serves them all, where a sync of each would cost a journal commit a file.
constexpr std::int64_t CommitBytes = std::int64_t{64} * 1024 * 1024;
constexpr std::chrono::milliseconds CommitPause{20};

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

// A file that has come whole with the hash its sender gave, waiting to be stored with others.
struct Arrived {
    WholeFile whole;
    std::string announced;
    std::optional<Ledger::Place> place;
    Hash128 hash{};
};

// A file offered to the client, whose data has not begun to come.
struct OfferedFile {
    Ledger::Place place = 0;
    std::string path;
    std::shared_ptr<const platform::Folder> folder;
    std::string name;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> modified;
    unsigned permissions = 0;
    // Empty for a file whose transfer cannot be resumed.
    std::string partialName;
    // The partial file continued, held since it was offered, and the hash of its bytes.
    FileHandle partial;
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
    // Where what is said of it waits for its turn; none once said.
    // (cppcheck does not see the members used through the optional.)
    // cppcheck-suppress unusedStructMember
    std::optional<Ledger::Place> place;
    // The stored file, which the client's own bytes hash as: nothing is written.
    // cppcheck-suppress unusedStructMember
    bool compared = false;
    // cppcheck-suppress unusedStructMember
    std::string announced;
    std::optional<std::int64_t> modified;
    unsigned permissions = 0;
    std::unique_ptr<IncomingFile> file;
    std::optional<std::int64_t> size;
    std::int64_t received = 0;
    ContentHash hash;
    std::unique_ptr<ProgressMeter> meter;
};

class Receiver {
public:
    Receiver(FrameStream& frames, const Settings& settings, const ServerReport& report)
        : frames(frames), settings(settings), report(report) {}

    void Run(std::uint32_t features);

private:
    // Each returns the outcome that ends the session, or Done to go on.
    Outcome TakeProposal(const Propose& proposal);
    Outcome RefuseProposal(const Propose& proposal, const Outcome& why, Ledger::Place place,
                           const std::string& detail = "");
    // Begins the file offered first, whose data has begun to come; from its first byte with
    // restart.
    Outcome BeginOffered(bool restart);
    Outcome Begin(FileHeader& header);
    // The file begun, once made or not: refused when it could not be, or when what is still to
    // come of it does not fit.
    Outcome Receive(std::unique_ptr<IncomingFile> file, bool created);
    // Takes one frame of the client's.
    Outcome Step(Frame& frame);
    Outcome Take(const Data& data);
    Outcome Finish(const FileEnd& end);
    Outcome Drop();
    // What is said of the file begun, at its turn.
    void SayOfCurrent(std::function<void()> say);

    // Answers the file begun with its failure, and takes the rest of its data for nothing.
    Outcome Refuse(const Outcome& why);
    Outcome Answer(FileResult result);
    // Answers go out in batches: once the batch is full, and before the server waits for more.
    Outcome Queue(const Frame& frame);
    // Stores the files that have arrived whole, and answers them.
    Outcome Commit();
    Outcome SendAnswers();

    FrameStream& frames;
    const Settings& settings;
    const ServerReport& report;
    // What is said of each entry, in the order the client proposed them.
    Ledger ledger;
    // Whether the client proposes its entries (folders and resume taken), and whether it only
    // hears the offers, in a dry run that makes nothing.
    bool proposing = false;
    bool dryRun = false;
    std::unique_ptr<FolderTree> tree;
    // The directories of the files whose data comes, which follow the proposals' order.
    std::unique_ptr<FolderTree> dataTree;
    std::shared_ptr<const platform::Folder> root;
    std::deque<OfferedFile> offered;
    // The partial files that the offered files hold open until their data comes: past the
    // client's share, the files go whole, so that no client can run the server out of
    // descriptors.
    int heldPartials = 0;
    PathMemory memory;
    std::optional<Receiving> current;
    std::string answers;
    std::vector<Arrived> arrived;
    std::int64_t arrivedBytes = 0;
    // The disk's room and the file-size limit, asked of the system once a batch of files.
    Room room;
    bool ended = false;
};

Outcome Receiver::Queue(const Frame& frame) {
    if (!AppendFrame(answers, frame)) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    return answers.size() >= AnswerBatch ? SendAnswers() : Outcome{};
}

Outcome Receiver::SendAnswers() {
    if (answers.empty()) {
        return {};
    }
    const Outcome sent = OutcomeOf(frames.Over().Send(answers));
    answers.clear();
    return sent;
}

Outcome Receiver::RefuseProposal(const Propose& proposal, const Outcome& why, Ledger::Place place,
                                 const std::string& detail) {
    std::string reason = WordsFor(why.kind).logReason + detail;
    if (why.kind == ExchangeOutcome::CannotCreate) {
        reason += ": " + platform::ErrorText(why.systemError);
    }
    if (dryRun) {
        ledger.Settle(place, {});
    } else {
        NotStoredDetail proposed;
        proposed.size = proposal.size.value_or(0);
        ledger.Settle(place, [this, path = proposal.path, why, proposed] {
            (void)report.NotStored(path, LoggedName(path) + " not stored: ", why, proposed);
        });
    }
    return Queue(
        Offer{OfferKind::Refuse, StatusOf(why.kind), 0, {}, reason.substr(0, ReasonLimit)});
}

Outcome Receiver::TakeProposal(const Propose& proposal) {
    if (offered.size() >= OfferLimit) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    const Ledger::Place place = ledger.Take();
    const std::optional<std::vector<std::string>> components =
        StoredPath(proposal.path, NameRulesHere());
    if (!components || IsServersOwnName(components->back())) {
        return RefuseProposal(proposal, {ExchangeOutcome::UnusableName, 0}, place);
    }
    const bool directory = proposal.kind == EntryKind::Directory;
    const std::size_t depth = components->size() - (directory ? 0 : 1);
    int error = 0;
    // A dry run's directory that is not there is one that would be made.
    bool missing = false;
    std::shared_ptr<const platform::Folder> folder =
        dryRun ? tree->Find(*components, depth, error, missing)
               : tree->Open(*components, depth, error);
    if (!folder && !missing) {
        return RefuseProposal(proposal, {ExchangeOutcome::CannotCreate, error}, place);
    }
    if (directory) {
        if (proposal.modifiedNanoseconds && !dryRun) {
            memory.DeferTime(proposal.path, *proposal.modifiedNanoseconds, *folder);
        }
        ledger.Settle(place, {});
        return Queue(Offer{OfferKind::Have, FileStatus::Stored, 0, {}, ""});
    }
    const std::string& name = components->back();
    // A file whose path differs from an earlier one's only in case would land on that one here;
    // with --keep it takes a kept name, as it is never compared with the other or resumed.
    const bool twin = memory.IsTwin(proposal.path);
    // A directory that the session made holds only what the session put there (others may add
    // to it meanwhile, as they may to any, and a store then meets them as ever); any other name
    // is not looked for there, where it could only be missing.
    const bool inMade = folder && memory.IsMade(folder->Path());
    const MayHold mayHold = [this, inMade](const std::string& entry) {
        return !inMade || memory.MadeHolds(entry);
    };
    if (twin && !settings.keep) {
        return RefuseProposal(proposal, {ExchangeOutcome::UnusableName, 0}, place,
                              ": another file of this session has this path but for case, which "
                              "this server ignores");
    }
    // What goes into a directory that would be made goes whole.
    FileOffer decided = twin || missing
                            ? FileOffer{}
                            : OfferFor(*folder, name, proposal, settings.keep,
                                       heldPartials < settings.share.partialsHeld,
                                       dryRun ? PartialLook::Only : PartialLook::Continue, mayHold);
    if (decided.kind == FileOffer::Kind::RefuseName) {
        return RefuseProposal(proposal, {ExchangeOutcome::UnusableName, 0}, place);
    }
    if (decided.kind == FileOffer::Kind::Have) {
        if (dryRun) {
            ledger.Settle(place, {});
        } else {
            ledger.Settle(place, [this, path = proposal.path] { report.Unchanged(path, false); });
        }
        return Queue(Offer{OfferKind::Have, FileStatus::Stored, 0, {}, ""});
    }
    if (dryRun) {
        // Offered as it would be, and then nothing: no data follows.
        ledger.Settle(place, {});
        return Queue(Offer{OfferKind::Send, FileStatus::Stored, decided.offset,
                           decided.offset > 0 ? decided.hash.Digest() : Hash128{}, ""});
    }
    OfferedFile file;
    file.place = place;
    file.path = proposal.path;
    file.name = name;
    file.size = proposal.size;
    file.modified = proposal.modifiedNanoseconds;
    file.permissions = proposal.permissions;
    file.compared = decided.compared;
    file.offset = decided.offset;
    file.hash = std::move(decided.hash);
    file.partialName = std::move(decided.partialName);
    file.partialSeen = decided.partialSeen;
    file.partial = std::move(decided.partial);
    heldPartials += file.partial ? 1 : 0;
    if (inMade) {
        memory.MayPut(name);
        memory.MayPut(file.partialName);
    }
    const Offer offer{OfferKind::Send, FileStatus::Stored, file.offset,
                      file.offset > 0 ? file.hash.Digest() : Hash128{}, ""};
    // The directory is opened again when the data begins: held for every file offered, a tree
    // of many small directories would run the server out of descriptors. Its path is split
    // again then too, as thousands of offers of deep paths would hold their pieces twice over.
    offered.push_back(std::move(file));
    return Queue(offer);
}

Outcome Receiver::BeginOffered(bool restart) {
    OfferedFile offer = std::move(offered.front());
    offered.pop_front();
    heldPartials -= offer.partial ? 1 : 0;
    if (restart && offer.offset == 0) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    current.emplace();
    current->place = offer.place;
    current->announced = offer.path;
    // Known before the directory is opened: a file refused there still has its data judged by
    // them, and the files after it go on.
    current->size = offer.size;
    current->received = restart ? 0 : offer.offset;
    current->modified = offer.modified;
    current->permissions = offer.permissions;
    int error = 0;
    // The path was taken when it was proposed, so it splits as it did then.
    const std::optional<std::vector<std::string>> components =
        StoredPath(offer.path, NameRulesHere());
    offer.folder =
        components ? dataTree->Open(*components, components->size() - 1, error) : nullptr;
    if (!offer.folder) {
        return Refuse({ExchangeOutcome::CannotCreate, error});
    }
    if (offer.compared && !restart) {
        current->compared = true;
        current->received = offer.offset;
        current->hash = std::move(offer.hash);
        return {};
    }
    auto file = std::make_unique<IncomingFile>();
    bool created = true;
    if (offer.partial && !restart) {
        report.Resumes(offer.path, offer.offset);
        file->Continue(offer.folder, offer.name, offer.path, offer.partialName,
                       offer.partial.release(), offer.offset);
        current->received = offer.offset;
        current->hash = std::move(offer.hash);
    } else {
        // Closed first, so that the partial file it held can make way for a new one.
        offer.partial.reset();
        created =
            offer.partialName.empty()
                ? file->Create(offer.folder, offer.name, offer.path, offer.permissions)
                : file->CreateResumable(offer.folder, offer.name, offer.path, offer.partialName,
                                        offer.partialSeen, offer.permissions);
    }
    return Receive(std::move(file), created);
}

Outcome Receiver::Receive(std::unique_ptr<IncomingFile> file, bool created) {
    if (!created) {
        const int error = platform::LastFileError();
        current->file = std::move(file);
        return Refuse({ExchangeOutcome::CannotCreate, error});
    }
    const bool fits = !current->size || file->FitsOnDisk(*current->size, room);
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

Outcome Receiver::Answer(FileResult result) {
    if (result.reason.size() > ReasonLimit) {
        result.reason.resize(ReasonLimit);
    }
    return Queue(result);
}

Outcome Receiver::Refuse(const Outcome& why) {
    // The files before it are answered first, as every answer keeps the files' order.
    if (Outcome stored = Commit(); !stored.IsDone()) {
        return stored;
    }
    // What had arrived of it is removed before the lines that say so.
    const NotStoredDetail detail = GiveUp(std::move(current->file));
    current->meter.reset();
    SayOfCurrent([this, path = current->announced, why, detail] {
        (void)report.NotStored(path, LoggedName(path) + " not stored: ", why, detail);
    });
    return Answer({StatusOf(why.kind), "", ServerReport::NotStoredReason(why, detail)});
}

void Receiver::SayOfCurrent(std::function<void()> say) {
    if (current->place) {
        ledger.Settle(*current->place, std::move(say));
        current->place.reset();
    }
}

Outcome Receiver::Begin(FileHeader& header) {
    current.emplace();
    current->place = ledger.Take();
    current->announced = std::move(header.name);
    current->size = header.size;
    const std::optional<std::string> name =
        NameToStore(StoredSessionName(current->announced, NameRulesHere()), settings.keep);
    if (!name) {
        return Refuse({ExchangeOutcome::UnusableName, 0});
    }
    auto file = std::make_unique<IncomingFile>();
    const bool created = file->Create(*name);
    return Receive(std::move(file), created);
}

Outcome Receiver::Take(const Data& data) {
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
    if (!current->size && !current->file->FitsOnDiskAfter(before, bytes, room)) {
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

Outcome Receiver::Finish(const FileEnd& end) {
    // A size given twice, or twice not at all, or bytes short of it, is framing gone wrong.
    const std::int64_t size = current->size ? *current->size : end.size.value_or(-1);
    if (current->size.has_value() == end.size.has_value() || current->received != size) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    if (current->compared) {
        // The client said that its bytes are those stored, and its hash must say so too.
        if (current->hash.Digest() != end.hash) {
            return {ExchangeOutcome::OutOfStep, 0};
        }
        if (Outcome stored = Commit(); !stored.IsDone()) {
            return stored;
        }
        const std::string announced = current->announced;
        SayOfCurrent([this, announced] { report.Unchanged(announced, true); });
        current.reset();
        return Answer({FileStatus::Unchanged, announced, ""});
    }
    if (!current->file) {
        current.reset();
        return {};
    }
    current->meter.reset();
    if (current->hash.Digest() != end.hash) {
        Outcome answered = Refuse({ExchangeOutcome::HashMismatch, 0});
        current.reset();
        return answered;
    }
    // Stored with the files that follow it closely, in one sync of the disk for all of them.
    arrivedBytes += current->file->Size();
    arrived.push_back({{std::move(current->file), current->modified, current->permissions},
                       current->announced,
                       current->place,
                       end.hash});
    current.reset();
    return arrived.size() >= static_cast<std::size_t>(settings.share.filesHeld) ||
                   arrivedBytes >= CommitBytes
               ? Commit()
               : Outcome{};
}

Outcome Receiver::Commit() {
    std::vector<Arrived> batch = std::move(arrived);
    arrived.clear();
    arrivedBytes = 0;
    room.Renew();
    std::vector<WholeFile> files(batch.size());
    std::transform(batch.begin(), batch.end(), files.begin(),
                   [](Arrived& file) { return std::move(file.whole); });
    const std::vector<CommitResult> results = CommitFiles(files, settings.keep);
    Outcome answered;
    for (std::size_t at = 0; at < batch.size(); ++at) {
        Outcome step;
        if (results[at].stored) {
            const std::string stored = files[at].file->ShownPath();
            const std::int64_t size = files[at].file->Size();
            const auto took = files[at].file->Age();
            const bool resumed = files[at].file->Held() > 0;
            // With --keep it may have taken another name than the one offered.
            if (memory.IsMade(files[at].file->Folder()->Path())) {
                memory.MayPut(files[at].file->Name());
            }
            files[at].file.reset();
            ledger.Settle(*batch[at].place,
                          [this, stored, size, took, resumed, hash = batch[at].hash] {
                              report.Stored({stored, size, took, resumed, hash});
                          });
            step = Answer({FileStatus::Stored, stored, ""});
        } else {
            const NotStoredDetail detail = GiveUp(std::move(files[at].file));
            const Outcome why{ExchangeOutcome::WriteFailed, results[at].systemError};
            ledger.Settle(*batch[at].place, [this, path = batch[at].announced, why, detail] {
                (void)report.NotStored(path, LoggedName(path) + " not stored: ", why, detail);
            });
            step =
                Answer({FileStatus::WriteFailed, "", ServerReport::NotStoredReason(why, detail)});
        }
        if (answered.IsDone()) {
            answered = step;
        }
    }
    return answered;
}

Outcome Receiver::Drop() {
    if (Outcome stored = Commit(); !stored.IsDone()) {
        return stored;
    }
    // A file refused already has had its answer; one offered whole to be compared has had none.
    if (!current->file && !current->compared) {
        current.reset();
        return {};
    }
    current->meter.reset();
    const NotStoredDetail detail = GiveUp(std::move(current->file));
    SayOfCurrent(
        [this, announced = current->announced, detail] { report.Abandoned(announced, detail); });
    current.reset();
    return Answer({FileStatus::Abandoned, "", WordsFor(ExchangeOutcome::Abandoned).logReason});
}

void Receiver::Run(std::uint32_t features) {
    Frame frame;
    proposing = (features & Feature::Resume) != 0;
    dryRun = proposing && (features & Feature::DryRun) != 0;
    if (proposing) {
        root = platform::Folder::Working();
        if (!root) {
            report.Ended(ExchangeOutcome::CannotCreate);
            return;
        }
        dataTree = std::make_unique<FolderTree>(root, nullptr);
    }
    if (dryRun) {
        report.Log().Say("asks for a dry run: its proposals are answered, and nothing is stored");
        // Nothing is swept away either: the directory stays exactly as it is.
        tree = std::make_unique<FolderTree>(root, nullptr);
    } else if (proposing) {
        tree = std::make_unique<FolderTree>(root,
                                            [this](const platform::Folder& folder, bool madeNow) {
                                                if (madeNow) {
                                                    memory.Made(folder.Path());
                                                }
                                                if (memory.FirstLook(folder.Path())) {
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
            current.reset();
            offered.clear();
            heldPartials = 0;
            // What is said of the entries that came after the broken one is said all the same.
            ledger.SettleRest();
            (void)SendAnswers();
            // A file begun and not ended is removed before the line that says the connection
            // ended.
            report.Ended(step.kind);
            return;
        }
    }
}

Outcome Receiver::Step(Frame& frame) {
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
        memory.SetDirectoryTimes(root);
        if (Outcome sent = Queue(Bye{}); !sent.IsDone()) {
            return sent;
        }
        if (Outcome sent = SendAnswers(); !sent.IsDone()) {
            return sent;
        }
        report.EndedInOrder();
        ended = true;
        return {};
    }
    // A frame out of its place, or one that only a server sends.
    return {ExchangeOutcome::OutOfStep, 0};
}

}  // namespace

void ReceiveSession(FrameStream& frames, const Settings& settings, const ServerReport& report,
                    std::uint32_t features) {
    Receiver(frames, settings, report).Run(features);
}
