/*
 * Turns the events of a client's run into console lines, sentences for a person and JSON objects,
 * and its end into the exit status. Two sets of state are kept side by side: the counters, which
 * feed the closing totals, and kept, which feeds the words of a stop request or a broken
 * connection. The per-file methods update what applies to them, speak, and hand the same facts to
 * Entry for --json. One of Ended, EndRun or EndedWith closes the run, since each writes the JSON
 * summary.
 */
#include "console/client_report.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/lines.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "rules/exit_status.h"
#include "rules/json_line.h"
#include "rules/log_text.h"

namespace {

double SecondsOf(Clock::duration took) { return std::chrono::duration<double>(took).count(); }

// What broke, in the words of the outcome and the system's error that came with it.
std::string BrokenBecause(const Outcome& outcome) {
    switch (outcome.kind) {
    case ExchangeOutcome::ConnectionFailed:
        return outcome.systemError != 0 ? platform::ErrorText(outcome.systemError)
                                        : std::string("the connection failed");
    case ExchangeOutcome::PeerClosed:
        return "the server closed the connection";
    case ExchangeOutcome::TimedOut:
        return "nothing came from the server within the idle limit";
    // Empty means that the connection did not break; EndRun then adds no sentence to the outcome's
    // console line.
    default:
        return {};
    }
}

}  // namespace

void ChooseClientConsole(const Settings& settings) {
    ConsoleChoice choice;
    choice.consoleLines = !settings.quiet && !settings.json;
    // --quiet outranks --verbose, and --verbose outranks both --json and the terminal test: with
    // --json -v a person's lines still appear, with --json alone they do not, even at a terminal.
    choice.personLines =
        !settings.quiet && (settings.verbose || (platform::IsTerminal(stderr) && !settings.json));
    choice.statusLine = !settings.quiet;
    choice.notices = !settings.quiet;
    ChooseConsole(choice);
}

ClientReport::ClientReport(const Settings& settings, Clock::time_point started)
    : address(settings.address),
      verbose(settings.verbose),
      json(settings.json),
      quiet(settings.quiet),
      dryRun(settings.dryRun),
      started(started) {
    kept.kind = dryRun ? KeptWords::Kind::DryRun : KeptWords::Kind::Unknown;
    // Set before there is a connection, so that a stop during connecting already finds its words.
    UpdateStopWords();
    platform::EndStopsWithStatus(ExitInterrupted);
}

// The text is composed now and handed over finished, so it goes stale when kept changes: call this
// after each change to kept.
void ClientReport::UpdateStopWords() const {
    platform::SetStopWords("ferry: interrupted\n" + KeptLine(kept));
}

void ClientReport::Connected() const { ReportProgress("%s", lines::ConnectedToServer); }

void ClientReport::Sealed() const {
    Tell("ferry: the server at %s proved the code; all after the handshake is encrypted\n",
         address.c_str());
}

void ClientReport::Conversing(KeptWords::Kind kind) {
    // A dry run keeps the kind that the constructor gave it, whatever the server speaks.
    if (!dryRun) {
        kept.kind = kind;
        UpdateStopWords();
    }
}

void ClientReport::Holds(int files) {
    kept.total = files;
    UpdateStopWords();
}

void ClientReport::Begins(std::string_view path) {
    kept.current = path;
    UpdateStopWords();
}

void ClientReport::Entry(std::string_view path, std::string_view name, std::int64_t size,
                         std::int64_t wire, const char* outcome,
                         std::optional<std::string_view> reason, Clock::duration took,
                         const std::optional<FileHash>& hash) const {
    if (!json) {
        return;
    }
    JsonLine line;
    line.Text("path", path).Text("name", name).Number("size", size).Number("wire", wire);
    line.Text("outcome", outcome);
    line.OptionalText("reason", reason ? std::optional<std::string>(*reason) : std::nullopt);
    line.Seconds("seconds", SecondsOf(took));
    line.Hash("hash", hash);
    WriteJsonLine(line.Finished());
}

void ClientReport::Sent(std::string_view path, std::string_view name, std::int64_t size,
                        Clock::duration took) {
    // Copied into owned strings, because the caller's views need not last until Confirm. Nothing
    // is counted yet: a file whose answer never comes stays out of the totals.
    pending = Pending{std::string(path), std::string(name), size, took};
}

void ClientReport::Confirm() {
    if (pending) {
        // Moved to a local first, since Stored receives views into these strings and they must
        // outlive that call. With nothing pending, Confirm does nothing.
        const Pending file = std::move(*pending);
        pending.reset();
        // Both stored names are left empty: they compare equal, so no "is stored as" line appears,
        // and Entry falls back to the name sent.
        Stored({file.path, file.name, file.size, 0, file.took, std::nullopt, {}, {}});
    }
}

void ClientReport::Stored(const StoredFile& file) {
    ++stored;
    ++kept.done;
    // A resumed file counts in stored as well as in resumed; Summary takes the difference.
    resumed += file.resumedAt > 0 ? 1 : 0;
    bytes += file.size;
    // For a file of 1000 bytes resumed at 400, bytes grows by 1000 but fileWire by 600.
    const std::int64_t wire = file.size - file.resumedAt;
    fileWire += wire;
    // Cleared only if it still names this file: when another has begun by the time the answer
    // comes, the stop words must go on naming that one.
    if (kept.current == file.path) {
        kept.current.clear();
    }
    UpdateStopWords();
    // Named as the user gave it; the rate is of what crossed the network, in the file's own time.
    Tell("%s", SentLine(file.path, file.size, wire, SecondsOf(file.took)).c_str());
    if (file.storedName != file.expectedName) {
        Tell("ferry: %s is stored as %s\n", ShownText(file.path).c_str(),
             LoggedName(file.storedName).c_str());
    }
    ReportProgress("%s", lines::FileSent);
    Entry(file.path, file.storedName.empty() ? file.name : file.storedName, file.size, wire,
          file.resumedAt > 0 ? "resumed" : "sent", std::nullopt, file.took, file.hash);
}

void ClientReport::Unchanged(std::string_view path, std::string_view name, std::int64_t size) {
    ++skipped;
    // An unchanged file is done as far as the stop words go, for the server holds it already.
    ++kept.done;
    UpdateStopWords();
    // Counted in the summary; a list of thousands helps no one unless asked for.
    if (verbose || (dryRun && !quiet && !json)) {
        Explain("ferry: %s is unchanged, %s\n", ShownText(path).c_str(),
                dryRun ? "would not be sent" : "not sent");
    }
    Entry(path, name, size, 0, "unchanged", std::nullopt, {}, std::nullopt);
}

void ClientReport::NotStored(std::string_view path, std::string_view name, std::int64_t size,
                             std::string_view reason, bool damaged) {
    anyFailed = true;
    ++failed;
    // In a dry run no storing was tried, so the console line for a failed one is left out.
    if (!dryRun) {
        Report("%s", damaged ? lines::FileArrivedDamaged : lines::FileNotStored);
    }
    Explain("ferry: %s: the server %s it: %s\n", ShownText(path).c_str(),
            dryRun ? "would not store" : "did not store", ShownText(reason).c_str());
    Entry(path, name, size, 0, damaged ? "damaged" : "refused", reason, {}, std::nullopt);
}

void ClientReport::PathTooLong(std::string_view path, unsigned limit) {
    Report("%s", lines::FileNotStored);
    const std::string reason =
        "its path is longer than the " + std::to_string(limit) + " bytes a path may have";
    Explain("ferry: %s: %s\n", ShownText(path).c_str(), reason.c_str());
    anyFailed = true;
    ++failed;
    Entry(path, path, 0, 0, "refused", reason, {}, std::nullopt);
}

void ClientReport::ChangedSinceListed(std::string_view path) {
    // No counter and no flag changes here; this file reaches the exit status through Failed or
    // FailedUncounted.
    Report("%s", WordsFor(ExchangeOutcome::FileChanged).clientLine);
    Explain("ferry: %s changed after it was listed; send it again\n", ShownText(path).c_str());
    Entry(path, path, 0, 0, "failed", "it changed after it was listed", {}, std::nullopt);
}

void ClientReport::GaveUp(ExchangeOutcome why, std::string_view path, int systemError) {
    anyFailed = true;
    Report("%s", WordsFor(why).clientLine);
    std::string reason = "it changed while it was sent";
    if (why == ExchangeOutcome::ReadFailed) {
        // With no system error, the read failed because the file ended before its measured size.
        reason = systemError != 0 ? std::strerror(systemError)
                                  : "it is shorter than when it was measured";
        Explain("ferry: cannot read %s: %s\n", ShownText(path).c_str(), reason.c_str());
    }
    if (kept.current == path) {
        kept.current.clear();
        UpdateStopWords();
    }
    Entry(path, path, 0, 0, "failed", reason, {}, std::nullopt);
}

void ClientReport::WouldSend(std::string_view path, std::string_view name, std::int64_t size,
                             std::int64_t held) {
    ++stored;
    resumed += held > 0 ? 1 : 0;
    // An unknown size, such as -1, adds nothing to the totals, though Entry below still gets it as
    // it came. With 400 of 1000 bytes held, bytes grows by 1000 and fileWire by 600.
    const std::int64_t known = size < 0 ? 0 : size;
    bytes += known;
    fileWire += known - held;
    if (!quiet && !json) {
        if (held > 0) {
            Explain("ferry: %s would resume after %lld of %lld bytes\n", ShownText(path).c_str(),
                    static_cast<long long>(held), static_cast<long long>(size));
        } else if (size < 0) {
            Explain("ferry: %s would be sent\n", ShownText(path).c_str());
        } else {
            Explain("ferry: %s would be sent, %s\n", ShownText(path).c_str(),
                    BytesText(static_cast<double>(size)).c_str());
        }
    }
    Entry(path, name, size, known - held, held > 0 ? "would-resume" : "would-send", std::nullopt,
          {}, std::nullopt);
}

void ClientReport::Resumes(std::string_view path, std::int64_t held, std::int64_t size) const {
    Tell("ferry: %s resumes after %lld of %lld bytes\n", ShownText(path).c_str(),
         static_cast<long long>(held), static_cast<long long>(size));
}

void ClientReport::Failed(int count) {
    failed += count;
    anyFailed = anyFailed || count > 0;
}

void ClientReport::Summary(int status, std::int64_t wireBytes) const {
    if (!json) {
        return;
    }
    JsonLine line;
    line.Flag("summary", true).Flag("dry_run", dryRun);
    // Five stored files of which two resumed give sent 3 and resumed 2, so no file is told twice.
    line.Number("sent", stored - resumed).Number("resumed", resumed);
    line.Number("unchanged", skipped).Number("failed", failed);
    line.Number("bytes", bytes).Number("wire", wireBytes);
    line.Seconds("seconds", SecondsOf(Clock::now() - started)).Number("exit", status);
    WriteJsonLine(line.Finished());
}

int ClientReport::Ended(bool folders, std::optional<std::int64_t> sentBytes) {
    const std::int64_t wireBytes = sentBytes.value_or(fileWire);
    ReportProgress("%s", lines::ClientConnectionEnded);
    const double seconds = SecondsOf(Clock::now() - started);
    if (dryRun) {
        // Takes fileWire, what the files would need, and not wireBytes, which may hold the bytes
        // that the dry run itself sent.
        Tell("%s",
             DryRunSummaryLine({stored, resumed, skipped, failed, fileWire, seconds}).c_str());
    } else if (folders || skipped > 0 || resumed > 0 || failed > 0) {
        // Without folders or anything skipped, resumed or failed, the shorter totals below
        // suffice, and a single file gets none, having had its own line.
        Tell("%s", RunSummaryLine({stored, resumed, skipped, failed, wireBytes, seconds}).c_str());
    } else if (stored > 1) {
        Tell("%s", TotalsLine(stored, bytes, seconds).c_str());
    }
    const int status = anyFailed ? ExitSomeNotStored : ExitSuccess;
    Summary(status, wireBytes);
    return status;
}

int ClientReport::EndRun(const Outcome& outcome) {
    Report("%s", WordsFor(outcome.kind).clientLine);
    if (const std::string because = BrokenBecause(outcome); !because.empty()) {
        Explain("ferry: the connection to the server at %s broke: %s\n", address.c_str(),
                because.c_str());
        // While the kind is unknown, nothing can be said of what the server keeps.
        if (kept.kind != KeptWords::Kind::Unknown) {
            Explain("%s", KeptLine(kept).c_str());
        }
    }
    // The outcome alone decides the status here; earlier failures of single files show only in the
    // summary's count.
    const int status = ExitStatusFor(outcome.kind);
    Summary(status, fileWire);
    return status;
}

int ClientReport::EndedWith(int status) {
    Summary(status, 0);
    return status;
}
