/*
 * Turns the events of one client's connection into output on up to four channels: console lines
 * or, in their place, JSON lines, then standard error and the verbose log. Line and FileLine split
 * on the json setting, while the standard error lines are written in either mode. A process-wide
 * count of live reports decides whether lines name their client. The methods that report a failure
 * also record it in ending, which the caller reads through Ending once the connection is over.
 */
#include "console/server_report.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/lines.h"
#include "console/summaries.h"
#include "platform/console.h"
#include "platform/files.h"
#include "rules/json_line.h"
#include "rules/log_text.h"

namespace {

// Raised by the constructor and lowered by the destructor. It is atomic so that reports on
// different threads can come and go without a lock; a line's wording depends on the count at the
// moment it is written.
std::atomic<int> liveReports{0};

// Whether more clients than one are spoken of, and so each line names its own.
bool OthersSpokenOf() { return liveReports.load() > 1; }

}  // namespace

ServerReport::ServerReport(const Settings& settings, const ClientEndpoint& client)
    : log(settings.verbose, client),
      verbose(settings.verbose),
      json(settings.json),
      client(client) {
    // Copying is deleted in the class, so each increment here is matched by exactly one decrement
    // in the destructor.
    ++liveReports;
}

ServerReport::~ServerReport() { --liveReports; }

int ServerReport::Live() { return liveReports.load(); }

void ServerReport::Line(const char* line) const {
    if (json) {
        return;
    }
    // The length serves to find the closing newline, since the client has to go in front of it. An
    // empty line, or one without a newline, is printed as it stands.
    const std::size_t length = std::strlen(line);
    // Served alone, a client's lines are the fixed ones a reader of one at a time expects.
    if (!OthersSpokenOf() || length == 0 || line[length - 1] != '\n') {
        Report("%s", line);
        return;
    }
    // The precision cuts off the newline and the format puts it back at the end: "done\n" has
    // length 5, so 4 characters are printed, then " client ", the endpoint and the newline.
    Report("%.*s client %s\n", static_cast<int>(length - 1), line, EndpointText(client).c_str());
}

void ServerReport::Connected() const {
    Line(lines::ClientConnected);
    log.Say("connected");
}

namespace {

// What the reason adds to the outcome's words, and whether standard error says it too (the
// console line cannot).
std::string DetailOf(const Outcome& why, const NotStoredDetail& detail, bool& explained) {
    // Stays empty when the outcome has nothing to add, so callers can append the result
    // unconditionally. snprintf cuts a longer text to 159 characters.
    char said[160] = "";
    explained = false;
    // A failed write gets the system's words only when an error number was recorded; a failed
    // create gets them in every case.
    if (why.kind == ExchangeOutcome::CannotCreate ||
        (why.kind == ExchangeOutcome::WriteFailed && why.systemError != 0)) {
        std::snprintf(said, sizeof said, ": %s", platform::ErrorText(why.systemError).c_str());
    }
    // The size limit is tested before the free space, so when both are known the limit is the
    // reason given. With a size of 5000 and a limit of 4096 the text names those two numbers and
    // leaves the free space out.
    if (why.kind == ExchangeOutcome::NoRoom && detail.sizeLimit) {
        std::snprintf(said, sizeof said,
                      ": a file of %lld bytes is larger than the file-size limit (RLIMIT_FSIZE) "
                      "of %llu bytes",
                      static_cast<long long>(detail.size),
                      static_cast<unsigned long long>(*detail.sizeLimit));
        explained = true;
    } else if (why.kind == ExchangeOutcome::NoRoom && detail.freeSpace) {
        std::snprintf(said, sizeof said,
                      ": a file of %lld bytes does not fit in the %llu bytes free",
                      static_cast<long long>(detail.size),
                      static_cast<unsigned long long>(*detail.freeSpace));
        explained = true;
    }
    return said;
}

}  // namespace

std::string ServerReport::NotStoredReason(const Outcome& why, const NotStoredDetail& detail) {
    // Required by DetailOf but not used here, as this method only builds the text and writes
    // nothing.
    bool explained = false;
    return WordsFor(why.kind).logReason + DetailOf(why, detail, explained);
}

void ServerReport::FileLine(const FileEvent& event) const {
    WriteJsonLine(JsonLine()
                      .Text("event", event.stored ? "stored" : "refused")
                      .Text("path", event.path)
                      .Number("size", event.size)
                      .Text("client", EndpointText(client))
                      .Seconds("seconds", std::chrono::duration<double>(event.took).count())
                      .Flag("resumed", event.resumed)
                      .Hash("hash", event.hash)
                      .OptionalText("reason", event.reason)
                      .Finished());
}

std::string ServerReport::NotStored(std::string_view path, std::string_view logPrefix,
                                    const Outcome& why, const NotStoredDetail& detail) const {
    // The ending is mutable so that the const reporting methods can record it. Only the flag is
    // set here; a caller for whom the connection ends too sets the outcome itself.
    ending.someNotStored = true;
    const OutcomeWords words = WordsFor(why.kind);
    Line(words.serverLine);
    bool explained = false;
    const std::string said = DetailOf(why, detail, explained);
    if (json) {
        // The initializers follow the order of FileEvent's fields: stored, path, size, took,
        // resumed, hash, reason. Reordering the struct means changing this call and those in
        // Stored and Abandoned.
        FileLine({false, path, detail.size, detail.took, detail.resumed, std::nullopt,
                  words.logReason + said});
    }
    // Standard error names the client as the verbose lines do, once there is more than one.
    const std::string whose =
        OthersSpokenOf() ? " (client " + EndpointText(client) + ")" : std::string();
    // DetailOf leaves explained false for this outcome, so this message and the one below never
    // both appear for one file.
    if (why.kind == ExchangeOutcome::CannotCreate) {
        Explain("ferry: cannot create a file to receive into%s: %s\n", whose.c_str(),
                platform::ErrorText(why.systemError).c_str());
    }
    if (explained) {
        // The detail brings its own leading ": ", which is why the format has none: the result
        // reads "ferry: a file of ..." or "ferry (client ...): a file of ...".
        Explain("ferry%s%s\n", whose.c_str(), said.c_str());
    }
    // The log gets the bare reason, while the JSON line and the returned text also carry the
    // detail.
    log.Say(std::string(logPrefix) + words.logReason);
    return words.logReason + said;
}

void ServerReport::Stored(const ReceivedFile& file) const {
    Line(lines::FileReceived);
    if (json) {
        FileLine(
            {true, file.shownPath, file.size, file.took, file.resumed, file.hash, std::nullopt});
    }
    log.Stored(file.shownPath, file.size, file.took);
    // Asked once: a server's standard error stays what it was, and a tree asks for every file.
    static const bool atTerminal = platform::IsTerminal(stderr);
    // The verbose line says as much already.
    if (!verbose && atTerminal) {
        Explain("%s", StoredLine(LoggedName(file.shownPath), file.size, EndpointText(client),
                                 std::chrono::duration<double>(file.took).count())
                          .c_str());
    }
}

void ServerReport::Unchanged(std::string_view path, bool compared) const {
    log.Say(LoggedName(path) +
            (compared ? " unchanged, not stored again" : " unchanged, not sent"));
}

void ServerReport::Resumes(std::string_view path, std::int64_t offset) const {
    log.Say(LoggedName(path) + " resumes after " + std::to_string(offset) + " bytes");
}

void ServerReport::Abandoned(std::string_view path, const NotStoredDetail& detail) const {
    // Unlike NotStored, this writes no plain console line: the file shows up only in the JSON line
    // and the log, yet still counts in the client's ending.
    ending.someNotStored = true;
    const std::string reason = WordsFor(ExchangeOutcome::Abandoned).logReason;
    if (json) {
        FileLine({false, path, detail.size, detail.took, detail.resumed, std::nullopt, reason});
    }
    log.Say(LoggedName(path) + " not stored: " + reason);
}

void ServerReport::EndedOverFile(std::string_view path, const Outcome& why,
                                 const NotStoredDetail& detail) const {
    // The class of the outcome tells a failure of the file from one of the connection.
    if (ExitStatusFor(why.kind) == ExitSomeNotStored) {
        (void)NotStored(path, "ended: ", why, detail);
        // NotStored has already written the console line, so the outcome is recorded directly;
        // calling Ended as well would write a second one.
        ending.outcome = why.kind;
    } else {
        Ended(why.kind);
    }
}

void ServerReport::Ended(ExchangeOutcome outcome) const {
    ending.outcome = outcome;
    const OutcomeWords words = WordsFor(outcome);
    Line(words.serverLine);
    log.Say(std::string("ended: ") + words.logReason);
}

void ServerReport::EndedInOrder() const {
    // The ending is left untouched, so files refused earlier on the connection still show in it.
    Line(lines::ServerConnectionEnded);
    log.Say("ended");
}
