// The server's side of ferry's own session: the Welcome and the client's Hello, the handshake that
// proves a secret code and seals all after it, and then the receiving role.
#include "server/session_service.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "console/server_report.h"
#include "lockstep/protocol.h"
#include "rules/addresses.h"
#include "sealed/noise.h"
#include "sealed/sealed_channel.h"
#include "sealed/sealing.h"
#include "server/lobby.h"
#include "session/frame_stream.h"
#include "session/frames.h"
#include "session/receiver.h"

namespace {

constexpr std::uint32_t OfferedFeatures = Feature::Folders | Feature::Resume | Feature::DryRun;

Outcome SendFrame(Channel& channel, const Frame& frame) {
    std::string out;
    (void)AppendFrame(out, frame);
    return OutcomeOf(channel.Send(out));
}

// With a secret code: the client's handshake taken by wholeBy and answered, and the frames sealed
// from then on; or the client refused, and told why.
Outcome ProveSecret(Connection& connection, FrameStream& frames, const Settings& settings,
                    CodeTries::Try& attempt, Clock::time_point wholeBy, std::string_view prologue,
                    const Hello& hello, const ActivityLog& log,
                    std::unique_ptr<SealedChannel>& sealed) {
    const auto refuse = [&connection](ExchangeOutcome outcome, const char* reason) {
        (void)SendFrame(connection, Refusal{reason});
        return Outcome{outcome, 0};
    };
    if ((hello.features & Feature::SharedSecret) == 0) {
        attempt.Withdraw();
        return refuse(ExchangeOutcome::NoSecret,
                      "this server serves only clients that hold its secret code: give it with "
                      "--secret-file, FERRY_SECRET or --secret");
    }
    Frame frame;
    if (Outcome received = frames.ReceiveBy(wholeBy, frame); !received.IsDone()) {
        return received;
    }
    const auto* message = std::get_if<Handshake>(&frame);
    if (message == nullptr) {
        return {ExchangeOutcome::OutOfStep, 0};
    }
    NnPsk0Handshake handshake(NnPsk0Handshake::Role::Responder, *settings.sharedKey, prologue);
    std::string payload;
    if (!handshake.ReadMessage(message->message, payload)) {
        attempt.End(false);
        // The prologue binds what both ends saw of the opening: a relay that changed it fails the
        // handshake just as a wrong code does.
        return refuse(ExchangeOutcome::WrongSecret,
                      "wrong secret code, or the connection was altered on the way");
    }
    if (Outcome sent = SendFrame(connection, Handshake{handshake.WriteMessage({})});
        !sent.IsDone()) {
        return sent;
    }
    NnPsk0Handshake::Ciphers ciphers = handshake.Split();
    // A message 1 recorded from a right session is right again: the code is taken for proved
    // only once a frame sealed with this session's keys has opened.
    std::function<void(bool)> verdict = [&attempt, &log](bool opened) {
        attempt.End(opened);
        if (opened) {
            log.Say("proved the secret code; the session is sealed");
        }
    };
    // The client's frames are opened ahead, while the server stores what came before them.
    sealed = std::make_unique<SealedChannel>(connection, std::move(ciphers.send),
                                             std::move(ciphers.receive), frames.TakeLeftover(),
                                             std::move(verdict));
    frames.GoOnOver(*sealed);
    return {};
}

}  // namespace

ClientEnding ServeSession(Connection& connection, const Settings& settings, int clientVersion,
                          CodeTries* tries) {
    const ServerReport report(settings, ClientOf(connection.Peer()));
    report.Connected();
    const ActivityLog& log = report.Log();
    const int version = std::min(clientVersion, SessionVersion);
    log.Say("speaks ferry's own session, version " + std::to_string(version));
    const IpAddress address = ClientOf(connection.Peer()).address;
    // From the Welcome on, a try of the code: one that proves none counts as a wrong code. The
    // pause is looked at again at the client's turn: hellos that came at once all found none in
    // the lobby, before the first of them was tried.
    CodeTries::Try attempt(settings.sharedKey ? tries : nullptr, address);
    if (attempt.Paused().left.count() > 0) {
        (void)SendFrame(connection, Refusal{PauseRefusal(attempt.Paused())});
        report.Ended(ExchangeOutcome::SecretPaused);
        return report.Ending();
    }
    const std::uint32_t features =
        OfferedFeatures | (settings.sharedKey ? Feature::SharedSecret : 0U);
    const Welcome welcome{version, features};
    if (Outcome sent = SendFrame(connection, welcome); !sent.IsDone()) {
        report.Ended(sent.kind);
        return report.Ending();
    }
    // A client sends its Hello, and its handshake, as soon as Welcome has come: one that does not
    // holds the server no longer than a silent first command does.
    const Clock::time_point wholeBy = Clock::now() + FirstCommandLimit;
    FrameStream frames(connection);
    Frame frame;
    if (Outcome received = frames.ReceiveBy(wholeBy, frame); !received.IsDone()) {
        report.Ended(received.kind);
        return report.Ending();
    }
    const Hello* hello = std::get_if<Hello>(&frame);
    if (hello == nullptr || hello->version != version || !TakesOffered(features, hello->features)) {
        report.Ended(ExchangeOutcome::OutOfStep);
        return report.Ending();
    }
    // Outlives the frame stream that goes on over it.
    std::unique_ptr<SealedChannel> sealed;
    if (settings.sharedKey) {
        const Hello taken = *hello;
        if (Outcome proved = ProveSecret(connection, frames, settings, attempt, wholeBy,
                                         SealedSessionPrologue(clientVersion, welcome, taken),
                                         taken, log, sealed);
            !proved.IsDone()) {
            report.Ended(proved.kind);
            return report.Ending();
        }
    }
    ReceiveSession(frames, settings, report, hello->features);
    return report.Ending();
}
