#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/lockstep_sending.h"
#include "client/outgoing.h"
#include "client/run_client.h"
#include "client/session_sending.h"
#include "console/client_report.h"
#include "console/console.h"
#include "console/lines.h"
#include "console/progress.h"
#include "console/summaries.h"
#include "lockstep/chunk_plan.h"
#include "lockstep/messages.h"
#include "lockstep/protocol.h"
#include "net/transfer_socket.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "rules/addresses.h"
#include "rules/exit_status.h"
#include "rules/log_text.h"
#include "session/frames.h"

namespace {

// How long a connect may take at most: a handshake on any working path takes well under a second,
// and a host that drops it would otherwise hold the client for the system's own limit.
constexpr int ConnectTimeoutSeconds = 10;

// How much of a foreign peer's first words the client shows, and how long it waits for them.
constexpr int ForeignBytesShown = 64;
constexpr std::chrono::milliseconds ForeignBytesWait{500};

// Names the peer that answered the hello with bytes that are not ferry's, by the line that it
// began with: a port that another service listens on is the likeliest mistake.
void SayNotFerry(Connection& connection, const Settings& settings, std::string first) {
    const Clock::time_point deadline = Clock::now() + ForeignBytesWait;
    while (first.size() < ForeignBytesShown && first.find('\n') == std::string::npos &&
           Clock::now() < deadline) {
        bool readable = false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        char more[ForeignBytesShown];
        int received = 0;
        if (!connection.WaitReadable(left, readable).IsDone() || !readable ||
            !connection
                 .ReceiveSome(more, static_cast<int>(ForeignBytesShown - first.size()), received)
                 .IsDone()) {
            break;
        }
        first.append(more, static_cast<std::size_t>(received));
    }
    if (const std::size_t end = first.find('\n'); end != std::string::npos) {
        first.resize(end + 1);
    }
    Explain(
        "ferry: the server at %s port %d is not a ferry server: its first bytes \"%s\" are %s; "
        "a ferry server listens on port %d unless it was started with -p\n",
        settings.address.c_str(), settings.port, ShownText(first).c_str(),
        std::string(ForeignServiceOf(first)).c_str(), TransferPort);
}

// Sends the hello and reads its answer, which tells a ferry server from one that follows only the
// basic protocol.
Outcome Greet(Connection& connection, const Settings& settings, HelloAnswer& answer) {
    if (Outcome sent = SendInStep(connection, HelloText(SessionVersion)); !sent.IsDone()) {
        // A peer that speaks first (an SSH server, an rsync daemon) is no ferry server.
        if (sent.kind == ExchangeOutcome::OutOfStep) {
            SayNotFerry(connection, settings, {});
            return {ExchangeOutcome::NotFerry, 0};
        }
        return sent;
    }
    // A ferry server answers at once, even while it serves others; one that follows only the basic
    // protocol answers once it is done with them, which only --legacy waits for.
    const int limitSeconds = std::min(ConnectTimeoutSeconds, settings.idleLimitSeconds);
    const Outcome waited = AwaitTurn(
        connection, TurnNotice, [&settings] { SayWaitingForOtherClients(settings); },
        Clock::now() + std::chrono::seconds(limitSeconds));
    if (waited.kind == ExchangeOutcome::TimedOut) {
        Explain(
            "ferry: the server at %s has not answered in %d s; a ferry server answers at once, "
            "and one that follows only the basic protocol answers when it is done with other "
            "clients, which --legacy waits for\n",
            settings.address.c_str(), limitSeconds);
    }
    if (!waited.IsDone()) {
        return waited;
    }
    char bytes[2];
    if (Outcome received = OutcomeOf(
            connection.ReceiveWhole(bytes, sizeof bytes, Clock::now() + connection.IdleLimit()));
        !received.IsDone()) {
        return received;
    }
    answer = ReadHelloAnswer(std::string_view(bytes, sizeof bytes));
    if (answer == HelloAnswer::Unusable) {
        SayNotFerry(connection, settings, std::string(bytes, sizeof bytes));
        return {ExchangeOutcome::NotFerry, 0};
    }
    return {};
}

}  // namespace

int RunClient(TransferSocket& endpoint, const Settings& settings) {
    ChooseClientConsole(settings);
    ClientReport report(settings, Clock::now());
    // Stopped in the middle of a file, the client still takes its progress line away, and says
    // what the server keeps.
    platform::HandleStopRequests();
    // Before anything is connected to, every file is checked against what the conversation that
    // may follow can carry; a server's answer to the hello may narrow that to the lockstep's.
    if (!CheckAllFiles(settings,
                       settings.legacy ? Conversation::Lockstep : Conversation::Session)) {
        return report.EndedWith(ExitSomeNotStored);
    }
    ConnectOptions options;
    const AddressForm form = ClassifyAddress(settings.address);
    options.numericOnly = form == AddressForm::DottedDecimal || form == AddressForm::IPv6;
    // Room for the answers of a full window, whatever the system's defaults: see LargestWindow.
    options.receiveBuffer = ClientReceiveBuffer;
    options.idleLimitSeconds = settings.idleLimitSeconds;
    options.connectTimeoutSeconds = std::min(ConnectTimeoutSeconds, settings.idleLimitSeconds);
    std::optional<Connection> connection =
        endpoint.Connect(std::string(UnbracketedAddress(settings.address)), settings.address,
                         settings.port, options);
    if (!connection) {
        return report.EndedWith(ExitCannotConnect);
    }
    report.Connected();
    if (!settings.legacy) {
        HelloAnswer answer = HelloAnswer::Unusable;
        if (Outcome greeted = Greet(*connection, settings, answer); !greeted.IsDone()) {
            return report.EndRun(greeted);
        }
        if (answer == HelloAnswer::Extended) {
            return SendInSession(*connection, settings, report);
        }
        if (settings.sharedKey) {
            // Only ferry's own session proves a code and seals what follows.
            Explain(
                "ferry: the server at %s speaks only the basic protocol, which proves no code "
                "and seals nothing; nothing is sent\n",
                settings.address.c_str());
            (void)Exchange(*connection, EndConnectionCommand);
            return report.EndRun({ExchangeOutcome::Unsealed, 0});
        }
        // A server that follows only the basic protocol: nothing is sent that it cannot take.
        if (!CheckAllFiles(settings, Conversation::Lockstep)) {
            (void)Exchange(*connection, EndConnectionCommand);
            return report.EndedWith(ExitSomeNotStored);
        }
    }
    if (settings.dryRun) {
        return DryRunInLockstep(*connection, settings, report);
    }
    return SendInLockstep(*connection, settings, report);
}
