// The sending role of ferry's own session: every file's header, bytes and hash go out back to
// back, without a wait between them, while a thread of its own takes the answers, so that neither
// end can block the other with a full buffer.
#include "session/sender.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "console/client_report.h"
#include "console/console.h"
#include "console/ledger.h"
#include "console/lines.h"
#include "console/progress.h"
#include "console/summaries.h"
#include "platform/console.h"
#include "platform/folder.h"
#include "rules/exit_status.h"
#include "rules/log_text.h"
#include "rules/names.h"
#include "session/answer_reader.h"
#include "session/frame_stream.h"
#include "session/offer_policy.h"
#include "store/content_hash.h"

namespace {

// A file sent and not yet answered.
struct Pending {
    // The file as messages name it: its path, or for standard input the name it is sent under.
    std::string path;
    std::string name;
    std::int64_t size = 0;
    Clock::time_point started;
    // The client gave it up itself, and has said so.
    bool abandoned = false;
    // The bytes the server held of it already.
    std::int64_t resumedAt = 0;
    // What the server stores it under unless it has to choose another name.
    std::string expectedName;
    // With folders and resume, where what is said of it waits for its turn.
    std::optional<Ledger::Place> place;
    // The hash of its bytes, once they have all gone.
    std::optional<Hash128> hash;
};

// An entry offered by the server, whose data is still to go.
struct ToSend {
    std::size_t entry = 0;
    std::int64_t offset = 0;
    Hash128 hash{};
    Ledger::Place place = 0;
};

class Sender {
public:
    Sender(FrameStream& frames, Outbox& outbox, const Settings& settings, ClientReport& report)
        : frames(frames), outbox(outbox), settings(settings), report(report) {}

    int Run(const SendingPlan& plan);

private:
    Outcome SendOne(const std::string& path);
    // From the start of the file, or from where a hash already has it.
    Outcome SendData(std::FILE* file, std::int64_t size, Pending& pending, ContentHash hash = {},
                     std::int64_t before = 0);
    // With folders and resume: every entry proposed, and the data sent of those the server asks.
    Outcome ProposeAll(const std::vector<OutgoingEntry>& all);
    Outcome Propose(const OutgoingEntry& entry);
    Outcome SendOffered(const OutgoingEntry& entry, const ToSend& toSend);
    Outcome TakeOffer(const Offer& offer);
    // A dry run's offer to send, said at its turn: the bytes held count only when the file's own
    // first bytes hash as the server's, as they must before it goes on from them.
    void SayWouldSend(const OutgoingEntry& entry, const Offer& offer, Ledger::Place place);
    // Sends the batch once it is full (or at once with now), then takes the answers that came.
    Outcome Flush(bool now);
    Outcome Take(const Answer& answer);
    // Takes what has come without waiting; after a failure, what came before it.
    Outcome TakeArrived();
    int EndWith(const Outcome& outcome);
    // A file's own time: from its start, or from the answer before its own when that came later
    // (its bytes waited behind the files before it), to its answer now.
    Clock::duration OwnTime(Clock::time_point fileStarted);

    FrameStream& frames;
    Outbox& outbox;
    const Settings& settings;
    std::unique_ptr<AnswerReader> reader;
    std::deque<Pending> pending;
    // With folders and resume: the entries proposed and not yet answered, and those offered.
    const std::vector<OutgoingEntry>* entries = nullptr;
    std::deque<std::pair<std::size_t, Ledger::Place>> proposed;
    std::deque<ToSend> offered;
    // What is said of each entry proposed, in their order.
    Ledger ledger;
    // With folders and resume: one line at a terminal for the whole run.
    std::unique_ptr<RunMeter> runMeter;
    ClientReport& report;
    Clock::time_point lastAnswer{};
    bool byeCame = false;
};

int Sender::EndWith(const Outcome& outcome) {
    // What the server answered before the end is said first; and when the answers ended first
    // (a send then fails on the connection they gave up), their end is the one told.
    const Outcome earlier = TakeArrived();
    runMeter.reset();
    return report.EndRun(earlier.IsDone() ? outcome : earlier);
}

Clock::duration Sender::OwnTime(Clock::time_point fileStarted) {
    const Clock::time_point now = Clock::now();
    const Clock::duration took = now - std::max(fileStarted, lastAnswer);
    lastAnswer = now;
    return took;
}

Outcome Sender::Flush(bool now) {
    if (now || outbox.Full()) {
        if (Outcome sentBatch = outbox.Send(); !sentBatch.IsDone()) {
            return sentBatch;
        }
    }
    return TakeArrived();
}

Outcome Sender::TakeArrived() {
    while (reader) {
        std::optional<Answer> answer = reader->Next(std::chrono::milliseconds(0));
        if (!answer) {
            return {};
        }
        if (Outcome taken = Take(*answer); !taken.IsDone()) {
            return taken;
        }
    }
    return {};
}

Outcome Sender::Take(const Answer& answer) {
    if (!answer.ended.IsDone()) {
        return answer.ended;
    }
    if (answer.bye) {
        byeCame = true;
        // A goodbye before every file is answered leaves files unaccounted for.
        return pending.empty() && proposed.empty() && offered.empty() && ledger.Empty()
                   ? Outcome{}
                   : Outcome{ExchangeOutcome::OutOfStep, 0};
    }
    if (answer.offer) {
        return TakeOffer(*answer.offer);
    }
    if (pending.empty()) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    Pending file = std::move(pending.front());
    pending.pop_front();
    const std::optional<Ledger::Place> place = file.place;
    const Clock::duration took = OwnTime(file.started);
    auto say = [this, file = std::move(file), result = *answer.result, took] {
        if (file.abandoned) {
            return;
        }
        if (result.status == FileStatus::Unchanged) {
            report.Unchanged(file.path, file.name, file.size);
        } else if (result.status == FileStatus::Stored) {
            report.Stored({file.path, file.name, file.size, file.resumedAt, took, file.hash,
                           result.storedName, file.expectedName});
        } else {
            report.NotStored(file.path, file.name, file.size, result.reason,
                             result.status == FileStatus::HashMismatch);
        }
    };
    if (place) {
        ledger.Settle(*place, std::move(say));
    } else {
        say();
    }
    return {};
}

Outcome Sender::TakeOffer(const Offer& offer) {
    if (entries == nullptr || proposed.empty()) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    const auto [index, place] = proposed.front();
    proposed.pop_front();
    const OutgoingEntry& entry = (*entries)[index];
    switch (offer.kind) {
    case OfferKind::Send:
        if (!IsOfferForEntry(offer.offset, entry.directory, entry.size)) {
            return {ExchangeOutcome::OutOfStep, 0};
        }
        if (settings.dryRun) {
            SayWouldSend(entry, offer, place);
            return {};
        }
        offered.push_back({index, offer.offset, offer.hash, place});
        return {};
    case OfferKind::Have:
        if (runMeter && !entry.directory) {
            runMeter->Skip(entry.size.value_or(0));
        }
        ledger.Settle(place, [this, &entry] {
            if (!entry.directory) {
                report.Unchanged(entry.localPath, entry.sentPath, entry.size.value_or(0));
            }
        });
        return {};
    case OfferKind::Refuse:
        if (runMeter && !entry.directory) {
            runMeter->Skip(entry.size.value_or(0));
        }
        ledger.Settle(place, [this, &entry, reason = offer.reason] {
            report.NotStored(entry.localPath, entry.sentPath, entry.size.value_or(0), reason,
                             false);
        });
        return {};
    }
    return {ExchangeOutcome::OutOfStep, 0};
}

void Sender::SayWouldSend(const OutgoingEntry& entry, const Offer& offer, Ledger::Place place) {
    std::int64_t held = 0;
    if (offer.offset > 0) {
        const FileHandle file(platform::OpenForReading(entry.localPath.c_str()));
        ContentHash hash;
        if (file && ResumesAt(file.get(), offer.offset, offer.hash, hash)) {
            held = offer.offset;
        }
    }
    // All of it held is a keeping server's own file of that size, offered to be compared, and so
    // the same (or, far rarer, a partial file that lacks only its end).
    if (held > 0 && held == entry.size) {
        ledger.Settle(place, [this, &entry] {
            report.Unchanged(entry.localPath, entry.sentPath, entry.size.value_or(0));
        });
        return;
    }
    ledger.Settle(place, [this, &entry, held] {
        report.WouldSend(IsStandardInput(entry.localPath) ? settings.name : entry.localPath,
                         entry.sentPath, entry.size.value_or(-1), held);
    });
}

Outcome Sender::Propose(const OutgoingEntry& entry) {
    ::Propose proposal;
    proposal.kind = entry.directory ? EntryKind::Directory : EntryKind::File;
    proposal.path = entry.sentPath;
    proposal.size = entry.size;
    proposal.modifiedNanoseconds = entry.modifiedNanoseconds;
    proposal.permissions = static_cast<std::uint16_t>(entry.permissions & 0777U);
    if (settings.checksum && !entry.directory && entry.size) {
        // Hashed now, as the server compares it with what it holds before anything is sent; a
        // file that cannot be read goes without, and fails when it is sent.
        const FileHandle file(platform::OpenForReading(entry.localPath.c_str()));
        ContentHash hash;
        if (file && hash.AddFromFile(file.get())) {
            proposal.hash = hash.Digest();
        }
    }
    return outbox.Add(proposal);
}

Outcome Sender::SendOffered(const OutgoingEntry& entry, const ToSend& toSend) {
    Pending sending{entry.localPath, entry.sentPath, entry.size.value_or(0), Clock::now(), false,
                    toSend.offset,   entry.sentPath, toSend.place,           std::nullopt};
    if (IsStandardInput(entry.localPath)) {
        sending.path = settings.name;
    }
    if (runMeter) {
        runMeter->Current(sending.path);
    }
    std::int64_t size = 0;
    FileHandle file = OpenOutgoingFile(settings, entry.localPath, Conversation::Session, size);
    // What was proposed is what must come: a file that changed since it was listed goes another
    // time.
    const std::optional<platform::EntryStatus> status =
        file && size >= 0 ? platform::StatusOf(file.get()) : std::nullopt;
    const bool changed =
        file && size >= 0 &&
        (size != entry.size || !status || status->modifiedNanoseconds != entry.modifiedNanoseconds);
    if (!file || changed) {
        if (changed) {
            report.ChangedSinceListed(entry.localPath);
        }
        report.Failed(1);
        sending.abandoned = true;
        pending.push_back(sending);
        if (runMeter) {
            runMeter->FileDone();
        }
        if (Outcome added = outbox.Add(Abandon{}); !added.IsDone()) {
            return added;
        }
        return Flush(false);
    }
    report.Begins(sending.path);
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    ContentHash hash;
    std::int64_t before = 0;
    if (toSend.offset > 0) {
        if (ResumesAt(file.get(), toSend.offset, toSend.hash, hash)) {
            before = toSend.offset;
            if (runMeter) {
                runMeter->Resumed(before);
            }
            // All of it there already is a file the server compares, or one whose answer broke.
            if (before < size) {
                report.Resumes(entry.localPath, before, size);
            }
        } else {
            hash = ContentHash();
            sending.resumedAt = 0;
            std::rewind(file.get());
            if (Outcome added = outbox.Add(Restart{}); !added.IsDone()) {
                return added;
            }
        }
    }
    sending.resumedAt = before;
    pending.push_back(sending);
    Outcome sentData = SendData(file.get(), size < 0 ? -1 : size - before, pending.back(),
                                std::move(hash), before);
    if (runMeter) {
        runMeter->FileDone();
    }
    return sentData;
}

Outcome Sender::ProposeAll(const std::vector<OutgoingEntry>& all) {
    entries = &all;
    std::size_t next = 0;
    for (;;) {
        if (Outcome taken = TakeArrived(); !taken.IsDone()) {
            return taken;
        }
        if (!offered.empty()) {
            const ToSend toSend = offered.front();
            offered.pop_front();
            if (Outcome sentFile = SendOffered(all[toSend.entry], toSend); !sentFile.IsDone()) {
                return sentFile;
            }
            continue;
        }
        if (next < all.size() && all[next].sentPath.size() > LongestSessionPath) {
            // The frame could not carry it; whatever else a server refuses, it says why.
            ledger.Say([this, &entry = all[next]] {
                report.PathTooLong(entry.localPath, static_cast<unsigned>(LongestSessionPath));
            });
            ++next;
            continue;
        }
        if (next < all.size() && proposed.size() + offered.size() < ProposalWindow) {
            if (Outcome sentProposal = Propose(all[next]); !sentProposal.IsDone()) {
                return sentProposal;
            }
            proposed.emplace_back(next++, ledger.Take());
            if (Outcome flushed = Flush(false); !flushed.IsDone()) {
                return flushed;
            }
            continue;
        }
        if (next == all.size() && proposed.empty()) {
            return {};
        }
        // Everything that can go before an answer has gone: the batch too, then the wait. The
        // batch goes without taking answers, which would leave the one taken waited for.
        if (Outcome sentBatch = outbox.Send(); !sentBatch.IsDone()) {
            return sentBatch;
        }
        std::optional<Answer> answer = reader->Next(frames.Over().IdleLimit());
        if (!answer) {
            return {ExchangeOutcome::TimedOut, 0};
        }
        if (Outcome taken = Take(*answer); !taken.IsDone()) {
            return taken;
        }
    }
}

Outcome Sender::SendData(std::FILE* file, std::int64_t size, Pending& pending, ContentHash hash,
                         std::int64_t before) {
    // A run of proposals has one meter for all its files.
    std::optional<ProgressMeter> meter;
    if (size >= 0 && !runMeter) {
        meter.emplace(size);
    }
    std::int64_t total = 0;
    // What went wrong with the file itself, said once it is given up.
    Outcome failure;
    for (;;) {
        const std::size_t wanted =
            size < 0 ? DataLimit
                     : static_cast<std::size_t>(std::min<std::int64_t>(size - total, DataLimit));
        if (wanted == 0) {
            break;
        }
        Outcome roomMade;
        char* room = outbox.DataRoom(wanted, roomMade);
        if (room == nullptr) {
            return roomMade;
        }
        const std::size_t got = std::fread(room, 1, wanted, file);
        if (got > 0 && (got == wanted || size < 0)) {
            if (got < wanted) {
                // A short read of standard input: the frame holds what came.
                (void)outbox.DataRoom(got, roomMade);
            }
            outbox.Keep();
            hash.Add({room, got});
            total += static_cast<std::int64_t>(got);
            if (meter) {
                meter->Advance(static_cast<std::int64_t>(got));
            }
            if (runMeter) {
                runMeter->Advance(static_cast<std::int64_t>(got));
            }
            if (Outcome flushed = Flush(false); !flushed.IsDone()) {
                return flushed;
            }
        }
        if (got < wanted) {
            // Standard input ends at its end; a file shorter than it was measured has shrunk. A
            // short read at a file's end sets no errno: one left from before would be no reason.
            if (std::ferror(file) != 0 || size >= 0) {
                failure = {ExchangeOutcome::ReadFailed, std::ferror(file) != 0 ? errno : 0};
            }
            break;
        }
    }
    char beyond = 0;
    if (failure.IsDone() && size >= 0 && std::fread(&beyond, 1, 1, file) == 1) {
        failure = {ExchangeOutcome::FileChanged, 0};
    }
    meter.reset();
    if (!failure.IsDone()) {
        // The server drops what it has of the file; the next ones still go.
        if (Outcome added = outbox.Add(Abandon{}); !added.IsDone()) {
            return added;
        }
        pending.abandoned = true;
        report.GaveUp(failure.kind, pending.path, failure.systemError);
        return Flush(false);
    }
    FileEnd end{hash.Digest(), std::nullopt};
    pending.hash = end.hash;
    if (size < 0) {
        end.size = total;
    }
    pending.size = before + total;
    if (Outcome added = outbox.Add(end); !added.IsDone()) {
        return added;
    }
    return Flush(false);
}

Outcome Sender::SendOne(const std::string& path) {
    std::int64_t size = 0;
    // Opened again, a file at a time: its size is what it has now, when it is sent. One that can
    // no longer be sent is said so, and the others still go.
    FileHandle file = OpenOutgoingFile(settings, path, Conversation::Session, size);
    if (!file) {
        report.FailedUncounted();
        return {};
    }
    // Standard input is named in messages by the name it is sent under.
    const std::string name(SentName(settings, path));
    Pending sending{IsStandardInput(path) ? settings.name : path,
                    name,
                    size,
                    Clock::now(),
                    false,
                    0,
                    StoredSessionName(name, FileNameRules::Posix).value_or(name),
                    std::nullopt,
                    std::nullopt};
    // Whole blocks are read straight into the frames; a stdio buffer would only copy them again.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    if (Outcome added = outbox.Add(
            FileHeader{sending.name, size < 0 ? std::nullopt : std::optional<std::int64_t>(size),
                       std::nullopt});
        !added.IsDone()) {
        return added;
    }
    pending.push_back(sending);
    report.Begins(sending.path);
    return SendData(file.get(), size, pending.back());
}

int Sender::Run(const SendingPlan& plan) {
    reader = std::make_unique<AnswerReader>(frames);
    const bool folders = plan.folders;
    report.Failed(plan.refused);
    if (plan.nothing) {
        report.FailedUncounted();
    }
    if (plan.proposing && !plan.nothing) {
        int files = 0;
        std::int64_t bytes = 0;
        for (const OutgoingEntry& entry : plan.entries) {
            files += entry.directory ? 0 : 1;
            bytes += entry.size.value_or(0);
        }
        report.Holds(files);
        // A folder's files share one meter; files named one by one keep a meter each. A dry run
        // sends none.
        if (folders && !settings.dryRun) {
            runMeter = std::make_unique<RunMeter>(files, bytes);
        }
        if (Outcome sentAll = ProposeAll(plan.entries); !sentAll.IsDone()) {
            return EndWith(sentAll);
        }
    } else if (!plan.nothing) {
        for (const std::string& path : settings.files) {
            if (Outcome sentFile = SendOne(path); !sentFile.IsDone()) {
                return EndWith(sentFile);
            }
        }
    }
    Outcome flushed = outbox.Add(End{});
    if (flushed.IsDone()) {
        flushed = Flush(true);
    }
    if (flushed.IsDone()) {
        flushed = outbox.Drain();
    }
    if (!flushed.IsDone()) {
        return EndWith(flushed);
    }
    while (!byeCame) {
        std::optional<Answer> answer = reader->Next(frames.Over().IdleLimit());
        if (!answer) {
            return EndWith({ExchangeOutcome::TimedOut, 0});
        }
        if (Outcome taken = Take(*answer); !taken.IsDone()) {
            return EndWith(taken);
        }
    }
    runMeter.reset();
    return report.Ended(folders, outbox.SentBytes());
}

}  // namespace

int SendSession(FrameStream& frames, Outbox& outbox, const Settings& settings,
                const SendingPlan& plan, ClientReport& report) {
    return Sender(frames, outbox, settings, report).Run(plan);
}
