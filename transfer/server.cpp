#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "endpoint/console.h"
#include "endpoint/transfer_socket.h"
#include "platform/platform.h"
#include "transfer/activity_log.h"
#include "transfer/modes.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/rules.h"
#include "transfer/server_rules.h"

// A file on its way in. It is written under a temporary name beside its final one and moved into
// place only when whole, so a broken transfer never touches an existing file of that name.
class IncomingFile {
public:
    IncomingFile() = default;
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    ~IncomingFile() {
        if (file != nullptr) {
            std::fclose(file);
        }
        if (created && !stored) {
            std::remove(temporaryName.c_str());
        }
        // Cleared last: a stop at any point before still finds the file named, one after finds
        // none.
        if (created) {
            platform::RemoveWhenStopped(nullptr);
        }
    }

    // Creates the temporary file that is to become name; false when none can be made.
    bool Create(std::string name);

    // Takes the announced size; false when it is more than the disk has free, so that nothing is
    // written that could only fail.
    bool FitsOnDisk(std::int64_t announced);

    bool Write(const char* data, int length) {
        return std::fwrite(data, 1, static_cast<std::size_t>(length), file) ==
               static_cast<std::size_t>(length);
    }

    // Closes the file and moves it to its final name, or with keep to the first free kept name;
    // false leaves no trace of it.
    bool Store(bool keep) {
        bool written = platform::FlushToDisk(file);
        written = std::fclose(file) == 0 && written;
        file = nullptr;
        stored =
            written && (keep ? MoveToFreeName()
                             : platform::ReplaceFile(temporaryName.c_str(), finalName.c_str()));
        return stored;
    }

    // The name it is stored under, once stored.
    const std::string& Name() const { return finalName; }
    std::int64_t Size() const { return size < 0 ? 0 : size; }
    std::chrono::steady_clock::duration Age() const {
        return std::chrono::steady_clock::now() - started;
    }
    std::optional<std::uint64_t> FreeSpace() const { return freeSpace; }

private:
    bool MoveToFreeName();

    std::string finalName;
    std::string temporaryName;
    std::FILE* file = nullptr;
    bool created = false;
    bool stored = false;
    std::int64_t size = 0;
    std::optional<std::uint64_t> freeSpace;
    std::chrono::steady_clock::time_point started;
};

namespace {

constexpr int CommandBufferSize = 50;
constexpr int SizeTextBufferSize = 50;
// Names tried for the temporary file before the server gives up on creating one.
constexpr int TemporaryNameAttempts = 100;
// Kept names tried, "NAME (1).EXT" and on, before a file is given up as not storable.
constexpr int KeptNameAttempts = 10000;
// An honest client's first command is waiting when it is accepted, or follows within a round
// trip; a connection silent for longer only holds up the clients queued behind it.
constexpr std::chrono::milliseconds FirstCommandLimit{3000};

const char* FailureLine(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::PeerClosed:
        return "Client disconnected.\n";
    case ExchangeOutcome::TimedOut:
        return "Client timed out.\n";
    case ExchangeOutcome::UnusableName:
        return "Unusable file name.\n";
    case ExchangeOutcome::UnusableSize:
        return "Unusable file size.\n";
    case ExchangeOutcome::CannotCreate:
        return "Failed to create file.\n";
    case ExchangeOutcome::NoRoom:
        return "Not enough disk space.\n";
    case ExchangeOutcome::WriteFailed:
        return "Failed to write file.\n";
    case ExchangeOutcome::OutOfStep:
        return "Client out of step.\n";
    case ExchangeOutcome::Done:
    case ExchangeOutcome::ConnectionFailed:
    case ExchangeOutcome::ReadFailed:
    case ExchangeOutcome::FileChanged:
        break;
    }
    return "Connection to client failed.\n";
}

// The failure line as the verbose log says why a connection ended: "unusable file name".
std::string Reason(ExchangeOutcome outcome) {
    std::string reason = FailureLine(outcome);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) {
        reason.pop_back();
    }
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    return reason;
}

}  // namespace

bool IncomingFile::Create(std::string name) {
    finalName = std::move(name);
    started = std::chrono::steady_clock::now();
    static int counter = 0;
    for (int attempt = 0; attempt < TemporaryNameAttempts && file == nullptr; ++attempt) {
        // The process id in the name tells a later server whether the file is a leftover.
        temporaryName = TemporaryFileName(platform::ProcessId(), ++counter);
        file = platform::CreateNewFile(temporaryName.c_str());
    }
    created = file != nullptr;
    if (created) {
        // ReceiveFile hands over whole blocks; a stdio buffer would only copy them once more.
        std::setvbuf(file, nullptr, _IONBF, 0);
        platform::RemoveWhenStopped(temporaryName.c_str());
    }
    return created;
}

bool IncomingFile::FitsOnDisk(std::int64_t announced) {
    size = announced;
    freeSpace = platform::FreeDiskSpace(".");
    // A system that cannot tell lets the writes find out.
    return !freeSpace || Size() <= 0 || static_cast<std::uint64_t>(Size()) <= *freeSpace;
}

bool IncomingFile::MoveToFreeName() {
    const std::string announced = finalName;
    for (int number = 0; number < KeptNameAttempts; ++number) {
        finalName = KeptName(announced, number);
        switch (platform::MoveWithoutReplacing(temporaryName.c_str(), finalName.c_str())) {
        case platform::MoveOutcome::Moved:
            return true;
        case platform::MoveOutcome::NameTaken:
            break;
        case platform::MoveOutcome::Failed:
            return false;
        }
    }
    return false;
}

ExchangeOutcome TransferSocket::ReceiveFile(char* nameField, IncomingFile& file) {
    std::string_view announcedName;
    if (ExchangeOutcome outcome = ReceiveAnnouncement(nameField, announcedName);
        outcome != ExchangeOutcome::Done) {
        return outcome;
    }
    std::optional<std::string> storedName =
        StoredName(announcedName,
                   platform::HasWindowsFileNames ? FileNameRules::Windows : FileNameRules::Posix);
    if (!storedName || IsServersOwnName(*storedName)) {
        return ExchangeOutcome::UnusableName;
    }
    if (!file.Create(*storedName)) {
        return ExchangeOutcome::CannotCreate;
    }

    char sizeField[SizeTextBufferSize] = {};
    std::string_view sizeText;
    if (ExchangeOutcome outcome = ReceiveAnnouncement(sizeField, sizeText);
        outcome != ExchangeOutcome::Done) {
        return outcome;
    }
    std::optional<std::int64_t> size = ParseSizeText(sizeText);
    if (!size) {
        return ExchangeOutcome::UnusableSize;
    }
    if (!file.FitsOnDisk(*size)) {
        return ExchangeOutcome::NoRoom;
    }

    ProgressMeter meter(*size);
    // Chunks are received side by side into one block, as many in one receive as have arrived,
    // and the block is written once full: one write per FileBufferSize bytes instead of one per
    // chunk, and no copy in between.
    char block[FileBufferSize];
    for (std::int64_t unreceived = *size; unreceived > 0;) {
        const int length =
            unreceived < FileBufferSize ? static_cast<int>(unreceived) : FileBufferSize;
        for (int filled = 0; filled < length;) {
            const int before = filled;
            if (ExchangeOutcome chunks = ReceiveChunks(block, filled, length);
                chunks != ExchangeOutcome::Done) {
                return chunks;
            }
            meter.Advance(filled - before);
        }
        if (!file.Write(block, length)) {
            return ExchangeOutcome::WriteFailed;
        }
        unreceived -= length;
    }
    return ExchangeOutcome::Done;
}

void ServeClient(TransferSocket& endpoint, const Settings& settings) {
    const ActivityLog log(settings.verbose, TransferSocket::Client());
    auto endWith = [&log](ExchangeOutcome outcome) {
        Report("%s", FailureLine(outcome));
        log.Say("ended: " + Reason(outcome));
    };
    // A file that has arrived whole is stored only once the client's next message shows that the
    // two ends agree where each message ended: a command word, or the end of the connection. Out
    // of step (a relay that split a name, say), the next message is neither, and nothing is kept.
    std::unique_ptr<IncomingFile> arrived;
    auto storeArrived = [&]() {
        const bool stored = arrived->Store(settings.keep);
        const std::string name = arrived->Name();
        const std::int64_t size = arrived->Size();
        const auto took = arrived->Age();
        arrived.reset();
        if (stored) {
            Report("File Received.........\n");
            log.Stored(name, size, took);
        } else {
            endWith(ExchangeOutcome::WriteFailed);
        }
        return stored;
    };
    for (bool first = true;; first = false) {
        char command[CommandBufferSize] = {};
        std::string_view text;
        ExchangeOutcome received = endpoint.ReceiveCommand(
            command, text, first ? FirstCommandLimit : std::chrono::milliseconds::max());
        if (received != ExchangeOutcome::Done) {
            if (arrived && received == ExchangeOutcome::PeerClosed && !storeArrived()) {
                return;
            }
            arrived.reset();
            endWith(received);
            return;
        }
        const bool isCommand = text == FileSendCommand || text == EndConnectionCommand;
        if (arrived) {
            if (!isCommand) {
                arrived.reset();
                endWith(ExchangeOutcome::OutOfStep);
                return;
            }
            // A file that cannot be stored leaves this command unanswered, so the client never
            // takes it for stored.
            if (!storeArrived()) {
                return;
            }
        }
        // Every command is acknowledged, known or not, before it is acted on.
        if (ExchangeOutcome sent = endpoint.SendText(Acknowledgement);
            sent != ExchangeOutcome::Done) {
            endWith(sent);
            return;
        }
        if (text == FileSendCommand) {
            char nameField[TextLimit] = {};
            auto file = std::make_unique<IncomingFile>();
            if (ExchangeOutcome outcome = endpoint.ReceiveFile(nameField, *file);
                outcome != ExchangeOutcome::Done) {
                const int error = platform::LastFileError();
                const std::optional<std::uint64_t> freeSpace = file->FreeSpace();
                const std::int64_t size = file->Size();
                file.reset();  // gone before the line that says so
                Report("%s", FailureLine(outcome));
                if (outcome == ExchangeOutcome::CannotCreate) {
                    Explain("ferry: cannot create a file to receive into: %s\n",
                            platform::ErrorText(error).c_str());
                }
                if (outcome == ExchangeOutcome::NoRoom && freeSpace) {
                    std::fprintf(stderr,
                                 "ferry: a file of %lld bytes does not fit in the %llu "
                                 "bytes free\n",
                                 static_cast<long long>(size),
                                 static_cast<unsigned long long>(*freeSpace));
                }
                log.Say("ended: " + Reason(outcome));
                return;
            }
            arrived = std::move(file);
        }
        if (text == EndConnectionCommand) {
            Report("Connection Ended......\n");
            log.Say("ended");
            return;
        }
    }
}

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
        for (int attempt = 0; attempt < TemporaryNameAttempts && file == nullptr; ++attempt) {
            probe = ".ferry-" + std::to_string(platform::ProcessId()) + "-" +
                    std::to_string(attempt) + ".probe";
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
// pattern whose process no longer runs. This process has made none yet, so a name with its own id
// is an earlier process's.
void RemoveLeftovers(bool verbose) {
    const int self = platform::ProcessId();
    for (const std::string& name : platform::DirectoryNames(".")) {
        const std::optional<int> owner = TemporaryFileOwner(name);
        if (owner && (*owner == self || !platform::IsProcessRunning(*owner)) &&
            platform::RemoveFile(name.c_str())) {
            LogServerActivity(verbose, "removed " + LoggedName(name) + ", left by process " +
                                           std::to_string(*owner) + ", which has ended");
        }
    }
}

}  // namespace

int RunServer(TransferSocket& endpoint, const Settings& settings) {
    // A server stopped in the middle of a transfer must not leave its temporary file behind.
    platform::HandleStopRequests();
    if (!CanStoreFiles(settings)) {
        return ExitFailure;
    }
    RemoveLeftovers(settings.verbose);
    if (!endpoint.Listen(settings.port)) {
        return ExitFailure;
    }
    Report("Server Started........\n");
    for (;;) {
        endpoint.Accept();
        const ActivityLog log(settings.verbose, TransferSocket::Client());
        if (!IsAllowed(TransferSocket::Client().address, settings.allowed)) {
            // Closed before a byte is read or sent: the client learns nothing but that.
            endpoint.Close();
            log.Say("refused");
            continue;
        }
        Report("Client Connected......\n");
        log.Say("connected");
        // Without its idle limit a stalled client would hold the server for ever.
        if (endpoint.LimitIdleTime(settings.idleLimitSeconds)) {
            ServeClient(endpoint, settings);
        } else {
            Report("Connection to client failed.\n");
            log.Say("ended: " + Reason(ExchangeOutcome::ConnectionFailed));
        }
        endpoint.Close();
    }
}
