#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "console/activity_log.h"
#include "console/console.h"
#include "console/lines.h"
#include "console/progress.h"
#include "console/server_report.h"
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
#include "rules/served_directory.h"
#include "rules/working_names.h"
#include "server/lobby.h"
#include "server/run_server.h"
#include "server/serving_threads.h"
#include "server/session_service.h"
#include "store/incoming_file.h"
#include "store/partial_files.h"

namespace {

// Probe names tried before the server gives up on writing to its directory.
constexpr int ProbeNameAttempts = 100;

// Serves a client whose turn has come, in the protocol its first command chose; how it ended.
ClientEnding Serve(Arrival& arrival, const Settings& settings, CodeTries& tries) {
    if (arrival.sessionVersion) {
        return ServeSession(arrival.connection, settings, *arrival.sessionVersion, &tries);
    }
    return ServeClient(arrival.connection, settings, arrival.firstCommand);
}

// What the rule that keeps a directory from opening to anyone by accident needs to know of the
// one this server is to serve: without -d, the working directory.
ServedDirectory ServedDirectoryOf(const Settings& settings) {
    ServedDirectory served;
    served.named = !settings.directory.empty();
    served.codeGiven = settings.sharedKey.has_value();
    served.legacy = settings.legacy;
    served.path = platform::WorkingDirectory();
    if (served.path.empty()) {
        served.path = "the working directory";
    }
    const std::optional<std::string> home = platform::HomeDirectory();
    served.isHome = home && platform::IsSameDirectory(".", home->c_str());
    served.holdsSsh = platform::HoldsEntry(".", ".ssh");
    served.holdsGit = platform::HoldsEntry(".", ".git");
    return served;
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
        if (!settings.json) {
            Report("Cannot write to %s: %s.\n", where.c_str(), reason.c_str());
        }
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

int RunServer(TransferSocket& endpoint, const Settings& given) {
    if (given.json) {
        // Standard output carries the JSON lines alone: a console line that says what failed
        // (a port that cannot be bound) goes to standard error.
        ChooseConsole({false, platform::IsTerminal(stderr), true, true});
    }
    if (const std::optional<ServingRefusal> refusal = RefusalToServe(ServedDirectoryOf(given))) {
        Explain("ferry: %s\nferry: %s\n", refusal->reason.c_str(), refusal->hint.c_str());
        return ExitUsage;
    }
    Settings settings = given;
    // Every client served at once gets its share of what the process may hold open, and the
    // stop handler room for every temporary file of theirs.
    const int clients = settings.legacy ? 1 : settings.maxClients;
    settings.share = ShareOf(platform::RaiseOpenFileLimit(), clients);
    platform::ReserveStopRemovals(clients * settings.share.TemporaryFiles());
    // A server stopped in the middle of a transfer must not leave its temporary files behind.
    platform::HandleStopRequests();
    // A server of one client is a step of a script, which reads its stop as an outcome like any.
    if (settings.once) {
        platform::EndStopsWithStatus(ExitInterrupted);
    }
    // A file beyond the file-size limit fails as on a full disk; the signal would end the server.
    platform::TakeOversizeWritesAsFailures();
    if (!CanStoreFiles(settings)) {
        return ExitUsage;
    }
    RemoveLeftovers(settings.verbose);
    if (!endpoint.Listen(settings.port)) {
        return ExitCannotConnect;
    }
    CodeTries tries;
    Lobby lobby(endpoint, settings, tries);
    if (!settings.json) {
        Report("%s", lines::ServerStarted);
    }
    if (platform::IsTerminal(stderr)) {
        const ServerAccess access{settings.sharedKey.has_value(), !settings.allowed.empty(),
                                  settings.legacy};
        Explain("%s",
                ListeningLine(settings.port, platform::InterfaceAddresses(endpoint.TakesIPv6()),
                              platform::WorkingDirectory(), access)
                    .c_str());
    }
    // After the lobby, so that every client served is done with before the lobby goes.
    ServingThreads serving;
    for (;;) {
        std::variant<Arrival, Departure, ClientDone> next = lobby.Next();
        if (std::holds_alternative<ClientDone>(next)) {
            serving.JoinEnded();
            continue;
        }
        if (const Departure* departure = std::get_if<Departure>(&next)) {
            const ServerReport report(settings, departure->client);
            report.Connected();
            report.Ended(departure->outcome);
            // A client refused before its turn is the one client of --once all the same.
            if (settings.once && departure->asked) {
                return ExitStatusFor(report.Ending());
            }
            continue;
        }
        auto arrival = std::make_shared<Arrival>(std::move(std::get<Arrival>(next)));
        // The one client, on this thread; whoever waits in line is closed with the lobby.
        if (settings.once) {
            return ExitStatusFor(Serve(*arrival, settings, tries));
        }
        const auto serve = [arrival, &settings, &tries] {
            (void)Serve(*arrival, settings, tries);
            // Closed before its place goes to another, so that each client served holds one.
            arrival->connection.Close();
        };
        const auto done = [arrival, &lobby] { lobby.Finished(*arrival); };
        // One client at a time, on this thread, as a server of the basic protocol serves them.
        if (settings.legacy) {
            serve();
            done();
        } else {
            serving.Start(serve, done);
        }
    }
}
