// What the client says of each entry of its run and of the run's end, on the console and on
// standard error, and the counts the closing summary gives: the one place where the session's
// sender has its lines written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "console/sent_files.h"
#include "rules/outcome.h"

// Ends the client's run over an outcome: its console line, and the exit status of a failure.
int EndRun(ExchangeOutcome outcome);

class ClientReport {
public:
    // In a dry run, what is said is what would happen.
    explicit ClientReport(bool dryRun = false);

    // The server holds the file unchanged, and it was not sent.
    void Unchanged(std::string_view path);
    // The server stored the file; resumed when it went on from bytes the server held. A name other
    // than the one expected is the server's choice (a kept name), said at a terminal.
    void Stored(std::string_view path, std::string_view name, std::int64_t size,
                Clock::duration took, bool resumed, std::string_view storedName,
                std::string_view expectedName);
    // The server did not store it, with its reason, which is a peer's text to escape.
    void NotStored(std::string_view path, std::string_view reason, bool damaged);
    // A path the frame cannot carry.
    void PathTooLong(std::string_view path, unsigned limit);
    // A file that changed after it was listed, and goes another time.
    void ChangedSinceListed(std::string_view path);
    // A file that went in part and was given up by the client: read failed, or it changed while
    // it was read.
    void GaveUp(ExchangeOutcome why, std::string_view path, int systemError);
    // A dry run: the server would take the file, from its start or, with held bytes, after them;
    // a size below 0 is unknown (standard input).
    void WouldSend(std::string_view path, std::int64_t size, std::int64_t held);
    // The file goes on from the server's bytes (said at a terminal).
    void Resumes(std::string_view path, std::int64_t held, std::int64_t size) const;
    // Failures said already, where they were found: counted, or (countless) only in the status.
    void Failed(int count);
    void FailedUncounted() { anyFailed = true; }
    // From now on the run's own meter and summary speak for the files at a terminal.
    void LeaveTerminalToTheRun() { sent.LeaveTerminalToTheRun(); }

    // The session's end in order: the console line, and at a terminal the run's totals (for a run
    // with folders, or unchanged or resumed files, the summary with the bytes on the wire).
    void Ended(bool folders, std::int64_t wireBytes, Clock::duration took) const;
    bool AnyFailed() const { return anyFailed; }

private:
    SentFiles sent;
    bool atTerminal;
    bool dryRun;
    bool anyFailed = false;
    int skipped = 0;
    int resumed = 0;
    int failed = 0;
    int stored = 0;
};
