// What the client says of each entry of its run and of the run's end, in every mode: the console
// lines, the lines for a person, -v's list, --json's objects, and the words a stop request or a
// broken connection leaves. The one place where the client's lines are written.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/progress_line.h"
#include "console/summaries.h"
#include "rules/outcome.h"
#include "rules/settings.h"

using Clock = std::chrono::steady_clock;
// A file's 128-bit content hash, as the session checks it.
using FileHash = std::array<std::uint8_t, 16>;

// Chooses what the console carries for a client run of these settings: once, before any line.
void ChooseClientConsole(const Settings& settings);

// A file that the server stored, as the sender knows it.
struct StoredFile {
    // As the user gave it (standard input: the name it is sent under), and as the server stores it.
    std::string_view path;
    std::string_view name;
    std::int64_t size = 0;
    // The bytes the server held already, which did not cross the network again.
    std::int64_t resumedAt = 0;
    // Its own time: from its first byte, or the answer before its own, to its answer.
    Clock::duration took{};
    std::optional<FileHash> hash;
    // A name other than the one expected is the server's choice (a kept name).
    std::string_view storedName;
    std::string_view expectedName;
};

class ClientReport {
public:
    ClientReport(const Settings& settings, Clock::time_point started);

    void Connected() const;
    // With a code: the handshake proved it, and all after it is sealed.
    void Sealed() const;
    // How the server keeps what arrives, for the words of an interruption: a session that
    // resumes, one that does not, or the lockstep protocol.
    void Conversing(KeptWords::Kind kind);
    // The run holds this many files, once they are known.
    void Holds(int files);
    // A file begins to go; the path as messages name it.
    void Begins(std::string_view path);

    // Lockstep: the file just sent waits for the next command's answer, which says that it was
    // stored.
    void Sent(std::string_view path, std::string_view name, std::int64_t size,
              Clock::duration took);
    // Lockstep: the answer has come, and the file waiting for it is stored.
    void Confirm();
    // The server stored the file.
    void Stored(const StoredFile& file);
    // The server holds the file unchanged, and it was not sent.
    void Unchanged(std::string_view path, std::string_view name, std::int64_t size);
    // The server did not store it, with its reason, which is a peer's text to escape.
    void NotStored(std::string_view path, std::string_view name, std::int64_t size,
                   std::string_view reason, bool damaged);
    // A path the frame cannot carry.
    void PathTooLong(std::string_view path, unsigned limit);
    // A file that changed after it was listed, and goes another time.
    void ChangedSinceListed(std::string_view path);
    // A file that went in part and was given up by the client: read failed, or it changed while
    // it was read.
    void GaveUp(ExchangeOutcome why, std::string_view path, int systemError);
    // A dry run: the server would take the file under name, from its start or, with held bytes,
    // after them; a size below 0 is not known (standard input).
    void WouldSend(std::string_view path, std::string_view name, std::int64_t size,
                   std::int64_t held);
    // The file goes on from the server's bytes.
    void Resumes(std::string_view path, std::int64_t held, std::int64_t size) const;
    // Failures said already, where they were found: counted, or (countless) only in the status.
    void Failed(int count);
    void FailedUncounted() { anyFailed = true; }

    // The session's end in order: the console line, the run's totals, and the exit status.
    // The bytes sent in all, or none for those of the files alone.
    int Ended(bool folders, std::optional<std::int64_t> sentBytes);
    // The run broken off by the outcome: its console line, what broke and what the server keeps,
    // and the exit status.
    int EndRun(const Outcome& outcome);
    // The run ended before a connection was made, or with nothing sent: the summary and status.
    int EndedWith(int status);
    bool AnyFailed() const { return anyFailed; }

private:
    struct Pending {
        std::string path;
        std::string name;
        std::int64_t size = 0;
        Clock::duration took{};
    };
    // What a person, or -v, or --json hears of a file, and which it counts as.
    void Entry(std::string_view path, std::string_view name, std::int64_t size, std::int64_t wire,
               const char* outcome, std::optional<std::string_view> reason, Clock::duration took,
               const std::optional<FileHash>& hash) const;
    void Summary(int status, std::int64_t wireBytes) const;
    // The words a stop request would say now, given to the stop handler.
    void UpdateStopWords() const;

    std::string address;
    bool verbose;
    bool json;
    bool quiet;
    bool dryRun;
    Clock::time_point started;
    KeptWords kept;
    std::optional<Pending> pending;
    bool anyFailed = false;
    int stored = 0;
    int skipped = 0;
    int resumed = 0;
    int failed = 0;
    std::int64_t bytes = 0;
    std::int64_t fileWire = 0;
};
