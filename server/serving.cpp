/*
 * Settles which name an arriving file may take, clears out what earlier transfers left behind, and
 * tells the console, standard error and the log how each file ended. A whole file goes through
 * StoreAndTell, which puts it in place and hands it to TellStored; one that failed goes to
 * TellRefusal. Both telling functions own the file they are given: they read what they need from
 * it, then destroy it before the first line is printed.
 */
#include "server/serving.h"

#include <chrono>
#include <cstdio>

#include "console/activity_log.h"
#include "console/console.h"
#include "console/summaries.h"
#include "platform/console.h"
#include "platform/files.h"
#include "rules/addresses.h"
#include "rules/log_text.h"
#include "rules/working_names.h"
#include "server/lobby.h"

bool IsExpiredPartial(std::int64_t modifiedNanoseconds) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A file dated in the future gives a negative age and so counts as not expired.
    return now - modifiedNanoseconds >
           std::chrono::duration_cast<std::chrono::nanoseconds>(PartialFileLifetime).count();
}

void SweepLeftovers(const platform::Folder& folder, bool verbose) {
    for (const std::string& name : folder.Names()) {
        const char* why = nullptr;
        // A temporary file needs no check of its age: RemoveUnheldFile alone decides whether it is
        // still in use.
        if (IsTemporaryFileName(name)) {
            why = ", left by a server that has ended";
        } else if (IsPartialFileName(name)) {
            const std::optional<platform::EntryStatus> status = folder.Look(name);
            // Without a status the age is unknown, and the partial file stays.
            if (status && IsExpiredPartial(status->modifiedNanoseconds)) {
                why = ", a partial file that waited too long to be resumed";
            }
        }
        // The removal comes before the log line, so a file that is held or cannot be removed is
        // not reported as removed.
        if (why != nullptr && folder.RemoveUnheldFile(name)) {
            LogServerActivity(verbose, "removed " + LoggedName(folder.PathOf(name)) + why);
        }
    }
}

std::optional<std::string> NameToStore(const std::optional<std::string>& stored, bool keep) {
    // The test for a missing name must come first, since the others dereference it.
    if (!stored || IsServersOwnName(*stored) || (!keep && platform::IsDirectory(stored->c_str()))) {
        return std::nullopt;
    }
    return stored;
}

std::string TellRefusal(const ActivityLog& log, std::string_view logPrefix, const Outcome& outcome,
                        std::unique_ptr<IncomingFile> file) {
    // These figures come from the file itself, so they are read before the reset below. Without a
    // file both limits are empty, and the size of 0 is never printed.
    const std::optional<std::uint64_t> freeSpace = file ? file->FreeSpace() : std::nullopt;
    const std::optional<std::uint64_t> sizeLimit = file ? file->ExceededSizeLimit() : std::nullopt;
    const std::int64_t size = file ? file->Size() : 0;
    file.reset();
    const OutcomeWords words = WordsFor(outcome.kind);
    Report("%s", words.serverLine);
    std::string reason = words.logReason;
    // Begins with ": " when filled, so that it reads on from "ferry" as well as from the reason;
    // text beyond 159 characters is cut off.
    char detail[160] = "";
    // A failed write without a system error has no text to add, so its detail stays empty.
    if (outcome.kind == ExchangeOutcome::CannotCreate ||
        (outcome.kind == ExchangeOutcome::WriteFailed && outcome.systemError != 0)) {
        const std::string error = platform::ErrorText(outcome.systemError);
        if (outcome.kind == ExchangeOutcome::CannotCreate) {
            Explain("ferry: cannot create a file to receive into: %s\n", error.c_str());
        }
        std::snprintf(detail, sizeof detail, ": %s", error.c_str());
    }
    // The size limit goes before free space: when both are known, only the limit is named. With no
    // limit, 5000 bytes against 3000 free gives ": a file of 5000 bytes does not fit in the 3000
    // bytes free".
    if (outcome.kind == ExchangeOutcome::NoRoom && sizeLimit) {
        std::snprintf(detail, sizeof detail,
                      ": a file of %lld bytes is larger than the file-size limit (RLIMIT_FSIZE) "
                      "of %llu bytes",
                      static_cast<long long>(size), static_cast<unsigned long long>(*sizeLimit));
        Explain("ferry%s\n", detail);
    } else if (outcome.kind == ExchangeOutcome::NoRoom && freeSpace) {
        std::snprintf(detail, sizeof detail,
                      ": a file of %lld bytes does not fit in the %llu bytes free",
                      static_cast<long long>(size), static_cast<unsigned long long>(*freeSpace));
        Explain("ferry%s\n", detail);
    }
    // The log gets the general reason alone; the detail goes into the returned text.
    log.Say(std::string(logPrefix) + words.logReason);
    return reason + detail;
}

std::string TellStored(const ActivityLog& log, const Connection& connection,
                       const Settings& settings, std::unique_ptr<IncomingFile> file) {
    // The file must not be null here, and path, size and age have to be copied out before the
    // reset destroys it.
    std::string name = file->ShownPath();
    const std::int64_t size = file->Size();
    const auto took = file->Age();
    file.reset();
    Report("File Received.........\n");
    log.Stored(name, size, took);
    // The verbose line says as much already.
    // Asked once: a server's standard error stays what it was, and a tree asks for every file.
    static const bool atTerminal = platform::IsTerminal(stderr);
    if (!settings.verbose && atTerminal) {
        Explain("%s", StoredLine(LoggedName(name), size, EndpointText(ClientOf(connection.Peer())),
                                 std::chrono::duration<double>(took).count())
                          .c_str());
    }
    return name;
}

std::optional<std::string> StoreAndTell(const ActivityLog& log, const Connection& connection,
                                        const Settings& settings,
                                        std::unique_ptr<IncomingFile> file,
                                        std::optional<std::int64_t> modifiedNanoseconds,
                                        unsigned permissions) {
    // On failure the file is destroyed on return, so the caller has none left to pass to
    // TellRefusal.
    if (!file->Store(settings.keep, modifiedNanoseconds, permissions)) {
        return std::nullopt;
    }
    return TellStored(log, connection, settings, std::move(file));
}
