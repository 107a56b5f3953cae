#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "console/activity_log.h"
#include "console/console.h"
#include "console/lines.h"
#include "console/progress.h"
#include "console/summaries.h"
#include "lockstep/chunk_plan.h"
#include "lockstep/messages.h"
#include "lockstep/protocol.h"
#include "lockstep/receiver.h"
#include "net/transfer_socket.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "rules/exit_status.h"
#include "rules/working_names.h"
#include "server/lobby.h"
#include "server/run_server.h"
#include "server/session_service.h"
#include "store/incoming_file.h"
#include "store/partial_files.h"

namespace {

// Probe names tried before the server gives up on writing to its directory.
constexpr int ProbeNameAttempts = 100;
// Ends the connection's service: the console line and the verbose line of the outcome.
void EndWith(const ActivityLog& log, ExchangeOutcome outcome) {
    const OutcomeWords words = WordsFor(outcome);
    Report("%s", words.serverLine);
    log.Say(std::string("ended: ") + words.logReason);
}

}  // namespace

namespace {

// A server that cannot store anything says so at once, instead of failing every file it is sent.
bool CanStoreFiles(const Settings& settings) {
    const std::string where =
        settings.directory.empty() ? std::string("the working directory") : settings.directory;
    bool usable = settings.directory.empty() || platform::ChangeDirectory(where.c_str());
    if (usable) {
        // A name of its own, tried afresh: a probe that a killed server left must not stop it.
        std::FILE* file = nullptr;
        std::string probe;
        for (int attempt = 0; attempt < ProbeNameAttempts && file == nullptr; ++attempt) {
            const std::optional<std::uint64_t> random = platform::RandomNumber();
            if (!random) {
                break;
            }
            probe = ProbeFileName(*random);
            file = platform::CreateNewFile(probe.c_str());
        }
        usable = file != nullptr;
        if (usable) {
            std::fclose(file);
            std::remove(probe.c_str());
        }
    }
    if (!usable) {
        const std::string reason = platform::ErrorText(platform::LastFileError());
        Report("Cannot write to %s: %s.\n", where.c_str(), reason.c_str());
        Explain("ferry: cannot write to %s: %s\n", where.c_str(), reason.c_str());
    }
    return usable;
}

// Temporary files that a server killed hard, or a power loss, left behind: names of ferry's own
// pattern that no server holds. A live server holds its file in whatever process, PID namespace
// or host it runs, so its file is never taken for a leftover.
void RemoveLeftovers(bool verbose) {
    if (std::shared_ptr<const platform::Folder> working = platform::Folder::Working()) {
        SweepLeftovers(*working, verbose);
    }
}

}  // namespace

int RunServer(TransferSocket& endpoint, const Settings& settings) {
    // A server stopped in the middle of a transfer must not leave its temporary file behind.
    platform::HandleStopRequests();
    // A file beyond the file-size limit fails as on a full disk; the signal would end the server.
    platform::TakeOversizeWritesAsFailures();
    if (!CanStoreFiles(settings)) {
        return ExitFailure;
    }
    RemoveLeftovers(settings.verbose);
    if (!endpoint.Listen(settings.port)) {
        return ExitFailure;
    }
    CodeTries tries;
    Lobby lobby(endpoint, settings, tries);
    Report("%s", lines::ServerStarted);
    if (platform::IsTerminal(stderr)) {
        Explain("%s",
                ListeningLine(settings.port, platform::InterfaceAddresses(endpoint.TakesIPv6()),
                              platform::WorkingDirectory())
                    .c_str());
    }
    for (;;) {
        std::variant<Arrival, Departure> next = lobby.Next();
        Report("%s", lines::ClientConnected);
        if (const Departure* departure = std::get_if<Departure>(&next)) {
            const ActivityLog log(settings.verbose, departure->client);
            log.Say("connected");
            EndWith(log, departure->outcome);
            continue;
        }
        Arrival& arrival = std::get<Arrival>(next);
        ActivityLog(settings.verbose, ClientOf(arrival.connection.Peer())).Say("connected");
        if (arrival.sessionVersion) {
            ServeSession(arrival.connection, settings, *arrival.sessionVersion, &tries);
        } else {
            ServeClient(arrival.connection, settings, arrival.firstCommand);
        }
    }
}
