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

#include "endpoint/console.h"
#include "endpoint/transfer_socket.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "transfer/chunk_plan.h"
#include "transfer/messages.h"
#include "transfer/modes.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/rules.h"
#include "transfer/summaries.h"

namespace {

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

// Ends the run over an outcome: its console line, and the exit status of a failure.
int EndWith(ExchangeOutcome outcome) {
    Report("%s", WordsFor(outcome).clientLine);
    return ExitFailure;
}

// Why a file cannot be sent: the console line, and the reason for standard error.
// (cppcheck does not see the members read through the optional.)
struct Refusal {
    // cppcheck-suppress unusedStructMember
    const char* line;
    // cppcheck-suppress unusedStructMember
    const char* reason;
};

std::optional<Refusal> CheckOutgoingFile(std::FILE* file, std::string_view baseName,
                                         bool largeFiles, std::int64_t& size) {
    size = platform::RegularFileSize(file);
    if (size < 0) {
        return Refusal{"Not a regular file.\n", "not a regular file"};
    }
    if (baseName.empty()) {
        return Refusal{"File name is empty.\n", "its name, after the last separator, is empty"};
    }
    if (baseName.size() >= static_cast<std::size_t>(TextLimit)) {
        return Refusal{"File name is longer than 31 bytes.\n",
                       "its name is longer than the 31 bytes a name may have"};
    }
    if (size > std::numeric_limits<std::int32_t>::max() && !largeFiles) {
        return Refusal{"File is too large: 2147483647 bytes at most.\n",
                       "2 GiB or more; --large-files sends it, to a ferry server only"};
    }
    // Files under /proc and the like say 0 and read as text: sent, they would arrive empty.
    char first = 0;
    if (size == 0 && std::fread(&first, 1, 1, file) == 1) {
        return Refusal{"Cannot tell the file's size.\n", "its size says 0, yet it has content"};
    }
    return std::nullopt;
}

// Opens the file and makes every check that can refuse it, so that a file that cannot be sent
// never reaches the server as an empty one; says why when it refuses, after beforeRefusal has run.
FileHandle OpenOutgoingFile(
    const std::string& path, bool largeFiles, std::int64_t& size,
    const std::function<void()>& beforeRefusal = [] {}) {
    FileHandle file(platform::OpenForReading(path.c_str()));
    if (!file) {
        const int error = errno;
        beforeRefusal();
        Report("Cannot open file: %s.\n", std::strerror(error));
        Explain("ferry: cannot open %s: %s\n", path.c_str(), std::strerror(error));
        return nullptr;
    }
    if (std::optional<Refusal> refusal =
            CheckOutgoingFile(file.get(), BaseName(path), largeFiles, size)) {
        beforeRefusal();
        Report("%s", refusal->line);
        Explain("ferry: %s: %s\n", path.c_str(), refusal->reason);
        return nullptr;
    }
    return file;
}

// Every file is checked before anything is connected to; so is that no two would arrive under
// names that the server stores as one file, where the second would replace the first: the server
// drops a drive prefix, and a Windows server ignores case.
bool CheckAllBeforeConnecting(const Settings& settings) {
    std::map<std::string, std::string> pathOfKey;
    for (const std::string& path : settings.files) {
        std::int64_t size = 0;
        if (!OpenOutgoingFile(path, settings.largeFiles, size)) {
            return false;
        }
        const std::string_view name = BaseName(path);
        // A name that no server stores is refused by the server, and so lands on no other file.
        const std::optional<std::string> key = SameFileKey(name);
        if (!key) {
            continue;
        }
        if (auto [earlier, added] = pathOfKey.emplace(*key, path); !added) {
            const std::string first = *StoredName(BaseName(earlier->second), FileNameRules::Posix);
            const std::string second = *StoredName(name, FileNameRules::Posix);
            Report("Two files have the same name.\n");
            if (first == second) {
                Explain("ferry: %s and %s would both arrive as %s\n", earlier->second.c_str(),
                        path.c_str(), first.c_str());
            } else {
                Explain(
                    "ferry: %s and %s would arrive as %s and %s, one file on a server that "
                    "ignores case, as Windows does\n",
                    earlier->second.c_str(), path.c_str(), first.c_str(), second.c_str());
            }
            return false;
        }
    }
    return true;
}

// How long a connect may take at most: a handshake on any working path takes well under a second,
// and a host that drops it would otherwise hold the client for the system's own limit.
constexpr int ConnectTimeoutSeconds = 10;
// How long a queued client waits for its turn before it says that it waits.
constexpr std::chrono::seconds TurnNotice{3};
// How long the client waits for the server to close after the last answer. A server closes at
// once, so this is only ever waited out in full by a server that keeps the connection open.
constexpr std::chrono::seconds CloseWait{2};

// Reads the next block of the file: FileBufferSize bytes, or the unread rest when that is less.
// Fails when the file has shrunk since it was measured, so that no stale bytes are sent, and when
// it has more to give after its announced size, which would then not arrive whole.
Outcome ReadBlock(std::FILE* file, char* block, std::int64_t unread, int& blockLength) {
    blockLength = BlockLength(unread);
    const auto wanted = static_cast<std::size_t>(blockLength);
    if (std::fread(block, 1, wanted, file) != wanted) {
        return {ExchangeOutcome::ReadFailed, errno};
    }
    char beyond = 0;
    if (unread == blockLength && std::fread(&beyond, 1, 1, file) == 1) {
        return {ExchangeOutcome::FileChanged, 0};
    }
    return {};
}

}  // namespace

Outcome SendFile(Connection& connection, std::FILE* file, std::string_view baseName,
                 std::int64_t size, int window) {
    // The file is read a block at a time, straight into the block that its chunks are sent from;
    // a stdio buffer would only copy them once more.
    std::setvbuf(file, nullptr, _IONBF, 0);
    char block[FileBufferSize];
    int blockLength = 0;
    // An empty file is stored as soon as its size is announced, so one whose size says 0 but that
    // has content (under /proc, say) is caught before that.
    if (size == 0) {
        if (Outcome read = ReadBlock(file, block, 0, blockLength); !read.IsDone()) {
            return read;
        }
    }

    const std::string sizeText = SizeText(size);
    for (std::string_view announcement : {baseName, std::string_view(sizeText)}) {
        if (Outcome answered = Exchange(connection, announcement); !answered.IsDone()) {
            return answered;
        }
    }

    ProgressMeter meter(size);
    if (size > 0) {
        if (Outcome read = ReadBlock(file, block, size, blockLength); !read.IsDone()) {
            return read;
        }
    }
    // Chunks sent and not yet answered: at most window of them. With a window of 1 each chunk
    // waits for its answer, the protocol's lockstep.
    int inFlight = 0;
    int offset = 0;
    std::int64_t sent = 0;
    std::int64_t answered = 0;
    while (answered < size) {
        // All the chunks that the window has room for and the block holds go in one send; the bytes
        // on the wire are those of one chunk at a time.
        if (const int length = NextSendLength(window, inFlight, blockLength - offset);
            length > 0 && sent < size) {
            if (Outcome chunks = OutcomeOf(connection.SendWhole(block + offset, length));
                !chunks.IsDone()) {
                return chunks;
            }
            offset += length;
            sent += length;
            inFlight += ChunksIn(length);
            // send has copied the chunks out of the block, so the next block is read while their
            // answers are on their way, not after them.
            if (offset == blockLength && sent < size) {
                if (Outcome read = ReadBlock(file, block, size - sent, blockLength);
                    !read.IsDone()) {
                    return read;
                }
                offset = 0;
            }
            continue;
        }
        int counted = 0;
        if (Outcome answers = AwaitAcknowledgements(connection, inFlight, counted);
            !answers.IsDone()) {
            return answers;
        }
        inFlight -= counted;
        const std::int64_t bytes = NewlyAnsweredBytes(counted, answered, size);
        answered += bytes;
        meter.Advance(bytes);
    }
    return {};
}

namespace {

// What the client says of the files it sent: the console line for each once it is stored, and at a
// terminal a line for a person before it, and the totals of several at the end.
class SentFiles {
public:
    SentFiles() : atTerminal(platform::IsTerminal(stderr)) {}

    // The file just sent waits for the next command's answer, which says that it was stored.
    void Sent(std::string_view path, std::int64_t size, Clock::duration took) {
        pending = File{std::string(BaseName(path)), size, took};
    }

    // The answer has come: the file waiting for it is stored.
    void Confirm() {
        if (!pending) {
            return;
        }
        const double seconds = std::chrono::duration<double>(pending->took).count();
        if (atTerminal) {
            Explain("%s", SentLine(pending->name, pending->size, seconds).c_str());
        }
        Report("File Sent.............\n");
        ++count;
        bytes += pending->size;
        pending.reset();
    }

    // After the end of the connection: the totals of several files.
    void Close(Clock::duration took) const {
        if (atTerminal && count > 1) {
            Explain("%s",
                    TotalsLine(count, bytes, std::chrono::duration<double>(took).count()).c_str());
        }
    }

private:
    struct File {
        std::string name;  // cppcheck-suppress unusedStructMember
        std::int64_t size = 0;
        Clock::duration took{};
    };
    bool atTerminal;
    std::optional<File> pending;
    int count = 0;
    std::int64_t bytes = 0;
};

}  // namespace

int RunClient(TransferSocket& endpoint, const Settings& settings) {
    // Stopped in the middle of a file, the client still takes its progress line away.
    platform::HandleStopRequests();
    if (!CheckAllBeforeConnecting(settings)) {
        return ExitFailure;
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
        return ExitFailure;
    }
    Report("Connected to server...\n");

    SentFiles sent;
    const Clock::time_point started = Clock::now();
    for (std::size_t index = 0; index < settings.files.size(); ++index) {
        // Opened again, a file at a time: its size is what it has now, when it is sent.
        const std::string& path = settings.files[index];
        std::int64_t size = 0;
        // A file that can no longer be sent ends the run; the one before it is stored once the
        // end of the connection confirms it, and said to be sent before the refusal is.
        FileHandle file = OpenOutgoingFile(path, settings.largeFiles, size, [&] {
            if (index > 0 && Exchange(*connection, EndConnectionCommand).IsDone()) {
                sent.Confirm();
            }
        });
        if (!file) {
            return ExitFailure;
        }
        Outcome outcome = SendInStep(*connection, FileSendCommand);
        // A server serving other clients answers the first command only when their turn is over.
        if (outcome.IsDone() && index == 0) {
            outcome = AwaitTurn(*connection, TurnNotice, [&settings] {
                Explain("ferry: waiting for the server at %s to finish with other clients\n",
                        settings.address.c_str());
            });
        }
        if (outcome.IsDone()) {
            outcome = AwaitAcknowledgement(*connection);
        }
        // The server stores a file only when the next command comes, and answers that command
        // only once the file is stored: until then the file is not sent.
        if (outcome.IsDone()) {
            sent.Confirm();
            const Clock::time_point fileStarted = Clock::now();
            outcome = SendFile(*connection, file.get(), BaseName(path), size, settings.window);
            sent.Sent(path, size, Clock::now() - fileStarted);
        }
        if (!outcome.IsDone()) {
            return EndWith(outcome.kind);
        }
    }

    Outcome outcome = Exchange(*connection, EndConnectionCommand);
    // A byte after the last answer means that answers were counted out of step, and the server
    // may not have stored what it answered: the last file is sent only once that is ruled out.
    if (outcome.IsDone()) {
        outcome = AwaitClose(*connection, CloseWait);
    }
    if (outcome.IsDone()) {
        sent.Confirm();
    }
    if (!outcome.IsDone()) {
        return EndWith(outcome.kind);
    }
    Report("Connection ended......\n");
    sent.Close(Clock::now() - started);
    return ExitSuccess;
}
