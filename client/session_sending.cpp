// The client's side of ferry's own session: the Welcome awaited (with its place in line while the
// server serves others), the Hello, the handshake that proves a secret code and seals all after
// it, and then the sending role with what the run holds.
#include "client/session_sending.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/outgoing.h"
#include "console/client_report.h"
#include "console/console.h"
#include "console/lines.h"
#include "platform/console.h"
#include "rules/exit_status.h"
#include "rules/log_text.h"
#include "sealed/noise.h"
#include "sealed/sealed_channel.h"
#include "sealed/sealing.h"
#include "session/frame_stream.h"
#include "session/outbox.h"
#include "session/sender.h"

namespace {

// How often a client waiting in line redraws how long it has waited.
constexpr std::chrono::seconds WaitRedraw{1};

Outcome AwaitWelcome(FrameStream& frames, const Settings& settings, Welcome& welcome) {
    const bool atTerminal = platform::IsTerminal(stderr);
    const Clock::time_point since = Clock::now();
    std::optional<std::uint32_t> place;
    bool said = false;
    auto waited = [since] {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
    };
    for (;;) {
        // A server that has answered the hello is there: its turn may take as long as the
        // clients before it take.
        Frame frame;
        bool ready = false;
        if (Outcome received = frames.ReceiveWithin(WaitRedraw, frame, ready); !received.IsDone()) {
            ClearStatus();
            return received;
        }
        if (ready) {
            if (auto* told = std::get_if<Place>(&frame)) {
                if (!atTerminal && told->place != place) {
                    Notice("ferry: waiting for the server at %s: place %u in line\n",
                           settings.address.c_str(), static_cast<unsigned>(told->place));
                }
                place = told->place;
                said = said || !atTerminal;
            } else if (auto* answer = std::get_if<Welcome>(&frame)) {
                welcome = *answer;
                ClearStatus();
                if (place || said) {
                    Notice("ferry: waited %lld s for the server at %s\n",
                           static_cast<long long>(waited()), settings.address.c_str());
                }
                return {};
            } else if (auto* refusal = std::get_if<Refusal>(&frame)) {
                ClearStatus();
                // A peer's words reach the terminal only with their controls escaped.
                Explain("ferry: the server at %s refuses this client: %s\n",
                        settings.address.c_str(), ShownText(refusal->reason).c_str());
                return {ExchangeOutcome::Refused, 0};
            } else {
                ClearStatus();
                return {ExchangeOutcome::OutOfStep, 0};
            }
        }
        if (!place && Clock::now() - since < TurnNotice) {
            continue;
        }
        if (atTerminal) {
            const std::string where =
                place ? "place " + std::to_string(*place) + " in line" : "in line";
            ShowStatus("waiting for the server at " + settings.address + ": " + where + ", " +
                           std::to_string(waited()) + " s",
                       platform::TerminalWidth(stderr));
        } else if (!said) {
            SayWaitingForOtherClients(settings);
            said = true;
        }
    }
}

Outcome ProveSecret(Connection& connection, FrameStream& frames, Outbox& outbox,
                    const Settings& settings, const Welcome& welcome, const Hello& hello,
                    std::unique_ptr<SealedChannel>& sealed) {
    NnPsk0Handshake handshake(NnPsk0Handshake::Role::Initiator, *settings.sharedKey,
                              SealedSessionPrologue(SessionVersion, welcome, hello));
    // Sent with the Hello, in one batch: one round trip proves the code both ways.
    if (Outcome added = outbox.Add(Handshake{handshake.WriteMessage({})}); !added.IsDone()) {
        return added;
    }
    if (Outcome sentHello = outbox.Send(); !sentHello.IsDone()) {
        return sentHello;
    }
    Frame frame;
    if (Outcome received = frames.Receive(frame); !received.IsDone()) {
        return received;
    }
    if (const auto* refusal = std::get_if<Refusal>(&frame)) {
        Explain("ferry: the server at %s refuses the code: %s\n", settings.address.c_str(),
                ShownText(refusal->reason).c_str());
        return {ExchangeOutcome::WrongSecret, 0};
    }
    const auto* answer = std::get_if<Handshake>(&frame);
    if (answer == nullptr) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    std::string payload;
    if (!handshake.ReadMessage(answer->message, payload)) {
        Explain(
            "ferry: the server at %s does not prove that it holds the code: it is not the "
            "server that has it; nothing is sent\n",
            settings.address.c_str());
        return {ExchangeOutcome::WrongSecret, 0};
    }
    NnPsk0Handshake::Ciphers ciphers = handshake.Split();
    sealed = std::make_unique<SealedChannel>(connection, std::move(ciphers.send),
                                             std::move(ciphers.receive), frames.TakeLeftover());
    frames.GoOnOver(*sealed);
    outbox.GoOnOver(*sealed);
    return {};
}

}  // namespace

int SendInSession(Connection& connection, const Settings& settings, ClientReport& report) {
    FrameStream frames(connection);
    Outbox outbox(connection);
    // Once the handshake is done, the channel that the frames go on over.
    std::unique_ptr<SealedChannel> sealed;
    Welcome welcome;
    if (Outcome welcomed = AwaitWelcome(frames, settings, welcome); !welcomed.IsDone()) {
        return report.EndRun(welcomed);
    }
    // The version is the one both speak, never above the hello's.
    if (welcome.version > SessionVersion) {
        return report.EndRun({ExchangeOutcome::OutOfStep, 0});
    }
    constexpr std::uint32_t proposals = Feature::Folders | Feature::Resume;
    const bool proposing = (welcome.features & proposals) == proposals;
    const bool folders = std::any_of(settings.files.begin(), settings.files.end(),
                                     [](const std::string& path) { return IsFolderOperand(path); });
    const bool sealedByServer = (welcome.features & Feature::SharedSecret) != 0;
    if (settings.sharedKey && !sealedByServer) {
        Explain(
            "ferry: the ferry server at %s has no secret code, so it could not prove one and "
            "nothing would be sealed; nothing is sent\n",
            settings.address.c_str());
        (void)outbox.Add(Hello{welcome.version, 0});
        (void)outbox.Add(End{});
        (void)outbox.Send();
        return report.EndRun({ExchangeOutcome::Unsealed, 0});
    }
    // A server that answers proposals without storing them says what a dry run would do.
    const bool dryRun = settings.dryRun && proposing && (welcome.features & Feature::DryRun) != 0;
    const Hello hello{welcome.version, (proposing ? proposals : 0) |
                                           (dryRun ? Feature::DryRun : 0U) |
                                           (settings.sharedKey ? Feature::SharedSecret : 0U)};
    // Nothing is in the batch yet, so the first frame always has room.
    (void)outbox.Add(hello);
    if (sealedByServer && !settings.sharedKey) {
        Explain(
            "ferry: the server at %s serves only clients that hold its secret code; give it with "
            "--secret-file=PATH, FERRY_SECRET or --secret\n",
            settings.address.c_str());
        (void)outbox.Send();
        return report.EndRun({ExchangeOutcome::NoSecret, 0});
    }
    if (settings.sharedKey) {
        if (Outcome proved =
                ProveSecret(connection, frames, outbox, settings, welcome, hello, sealed);
            !proved.IsDone()) {
            return report.EndRun(proved);
        }
        report.Sealed();
    }
    report.Conversing(proposing ? KeptWords::Kind::SessionWithResume : KeptWords::Kind::Session);
    SendingPlan plan;
    plan.proposing = proposing;
    plan.folders = folders;
    if (folders && !proposing) {
        // A ferry server of an earlier version takes files alone: nothing is sent to it.
        Report("%s", lines::FolderNeedsFerryServer);
        Explain(
            "ferry: the ferry server at %s is of a version that takes no folders; send the "
            "folder to a newer one\n",
            settings.address.c_str());
        plan.nothing = true;
    } else if (!settings.into.empty() && !proposing) {
        Report("%s", lines::FolderNeedsFerryServer);
        Explain(
            "ferry: --into needs a ferry server that takes folders; the ferry server at %s is of "
            "a version that takes none; nothing is sent\n",
            settings.address.c_str());
        plan.nothing = true;
    } else if (settings.dryRun && !dryRun) {
        Explain(
            "ferry: the ferry server at %s is of a version that cannot say what it would take "
            "without taking it; nothing is sent in a dry run\n",
            settings.address.c_str());
        plan.nothing = true;
    } else if (proposing) {
        plan.entries = ListRun(settings, plan.refused);
        // Nothing of a run with twins in it is sent, as with twins among the operands.
        if (!CheckEntryNames(plan.entries)) {
            plan.entries.clear();
            plan.nothing = true;
        }
    }
    return SendSession(frames, outbox, settings, plan, report);
}
