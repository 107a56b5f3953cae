#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "endpoint/console.h"
#include "endpoint/transfer_socket.h"
#include "platform/platform.h"
#include "transfer/modes.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/rules.h"

namespace {

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

const char* FailureLine(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::PeerClosed:
        return "Server closed the connection.\n";
    case ExchangeOutcome::TimedOut:
        return "Server timed out.\n";
    case ExchangeOutcome::ReadFailed:
        return "Failed to read file.\n";
    case ExchangeOutcome::FileChanged:
        return "File changed while it was sent.\n";
    case ExchangeOutcome::OutOfStep:
        return "Server answered out of step.\n";
    default:
        return "Connection to server failed.\n";
    }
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
// never reaches the server as an empty one; says why when it refuses.
FileHandle OpenOutgoingFile(const std::string& path, bool largeFiles, std::int64_t& size) {
    FileHandle file(platform::OpenForReading(path.c_str()));
    if (!file) {
        const int error = errno;
        Report("Cannot open file: %s.\n", std::strerror(error));
        Explain("ferry: cannot open %s: %s\n", path.c_str(), std::strerror(error));
        return nullptr;
    }
    if (std::optional<Refusal> refusal =
            CheckOutgoingFile(file.get(), BaseName(path), largeFiles, size)) {
        Report("%s", refusal->line);
        Explain("ferry: %s: %s\n", path.c_str(), refusal->reason);
        return nullptr;
    }
    return file;
}

// Every file is checked before anything is connected to; so is that no two would arrive under
// the same name, where the second would replace the first.
bool CheckAllBeforeConnecting(const Settings& settings) {
    std::map<std::string, std::string> pathOfName;
    for (const std::string& path : settings.files) {
        std::int64_t size = 0;
        if (!OpenOutgoingFile(path, settings.largeFiles, size)) {
            return false;
        }
        const std::string name(BaseName(path));
        if (auto [earlier, added] = pathOfName.emplace(name, path); !added) {
            Report("Two files have the same name.\n");
            Explain("ferry: %s and %s would both arrive as %s\n", earlier->second.c_str(),
                    path.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// How long a queued client waits for its turn before it says that it waits.
constexpr std::chrono::seconds TurnNotice{3};
// How long the client waits for the server to close after the last answer. A server closes at
// once, so this is only ever waited out in full by a server that keeps the connection open.
constexpr std::chrono::seconds CloseWait{2};

// Reads the next block of the file: FileBufferSize bytes, or the unread rest when that is less.
// Fails when the file has shrunk since it was measured, so that no stale bytes are sent, and when
// it has more to give after its announced size, which would then not arrive whole.
ExchangeOutcome ReadBlock(std::FILE* file, char* block, std::int64_t unread, int& blockLength) {
    blockLength = unread < FileBufferSize ? static_cast<int>(unread) : FileBufferSize;
    const auto wanted = static_cast<std::size_t>(blockLength);
    if (std::fread(block, 1, wanted, file) != wanted) {
        return ExchangeOutcome::ReadFailed;
    }
    char beyond = 0;
    if (unread == blockLength && std::fread(&beyond, 1, 1, file) == 1) {
        return ExchangeOutcome::FileChanged;
    }
    return ExchangeOutcome::Done;
}

// Sends one text message and waits for its acknowledgement.
ExchangeOutcome Exchange(TransferSocket& endpoint, const char* text) {
    ExchangeOutcome sent = endpoint.SendText(text);
    return sent == ExchangeOutcome::Done ? endpoint.AwaitAcknowledgement() : sent;
}

}  // namespace

ExchangeOutcome TransferSocket::SendFile(std::FILE* file, const char* baseName, std::int64_t size,
                                         int window) {
    // The file is read a block at a time, straight into the block that its chunks are sent from;
    // a stdio buffer would only copy them once more.
    std::setvbuf(file, nullptr, _IONBF, 0);
    char block[FileBufferSize];
    int blockLength = 0;
    // An empty file is stored as soon as its size is announced, so one whose size says 0 but that
    // has content (under /proc, say) is caught before that.
    if (size == 0) {
        if (ExchangeOutcome read = ReadBlock(file, block, 0, blockLength);
            read != ExchangeOutcome::Done) {
            return read;
        }
    }

    const std::string sizeText = SizeText(size);
    for (const char* announcement : {baseName, sizeText.c_str()}) {
        if (ExchangeOutcome answered = Exchange(*this, announcement);
            answered != ExchangeOutcome::Done) {
            return answered;
        }
    }

    ProgressMeter meter(size);
    if (size > 0) {
        if (ExchangeOutcome read = ReadBlock(file, block, size, blockLength);
            read != ExchangeOutcome::Done) {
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
        if (inFlight < window && sent < size) {
            // All the chunks that the window has room for and the block holds go in one send; the
            // bytes on the wire are those of one chunk at a time.
            const int length = std::min((window - inFlight) * ChunkSize, blockLength - offset);
            if (ExchangeOutcome chunks = SendWhole(block + offset, length);
                chunks != ExchangeOutcome::Done) {
                return chunks;
            }
            offset += length;
            sent += length;
            inFlight += (length + ChunkSize - 1) / ChunkSize;
            // send has copied the chunks out of the block, so the next block is read while their
            // answers are on their way, not after them.
            if (offset == blockLength && sent < size) {
                if (ExchangeOutcome read = ReadBlock(file, block, size - sent, blockLength);
                    read != ExchangeOutcome::Done) {
                    return read;
                }
                offset = 0;
            }
            continue;
        }
        int counted = 0;
        if (ExchangeOutcome answers = AwaitAcknowledgements(inFlight, counted);
            answers != ExchangeOutcome::Done) {
            return answers;
        }
        inFlight -= counted;
        const std::int64_t bytes =
            std::min(static_cast<std::int64_t>(counted) * ChunkSize, size - answered);
        answered += bytes;
        meter.Advance(static_cast<int>(bytes));
    }
    return ExchangeOutcome::Done;
}

int RunClient(TransferSocket& endpoint, const Settings& settings) {
    if (!CheckAllBeforeConnecting(settings)) {
        return ExitFailure;
    }
    // Set before connecting, so that a connection attempt that hangs is bounded too.
    if (!endpoint.LimitIdleTime(settings.idleLimitSeconds)) {
        Report("Failed to connect.\n");
        return ExitFailure;
    }
    if (!endpoint.Connect(settings.address.c_str(), settings.port)) {
        return ExitFailure;
    }
    Report("Connected to server...\n");

    for (std::size_t index = 0; index < settings.files.size(); ++index) {
        // Opened again, a file at a time: its size is what it has now, when it is sent.
        const std::string& path = settings.files[index];
        std::int64_t size = 0;
        FileHandle file = OpenOutgoingFile(path, settings.largeFiles, size);
        if (!file) {
            return ExitFailure;
        }
        ExchangeOutcome outcome = endpoint.SendText(FileSendCommand);
        // A server serving other clients answers the first command only when their turn is over.
        if (outcome == ExchangeOutcome::Done && index == 0) {
            outcome = endpoint.AwaitTurn(TurnNotice, [&settings] {
                Explain("ferry: waiting for the server at %s to finish with other clients\n",
                        settings.address.c_str());
            });
        }
        if (outcome == ExchangeOutcome::Done) {
            outcome = endpoint.AwaitAcknowledgement();
        }
        if (outcome == ExchangeOutcome::Done) {
            outcome = endpoint.SendFile(file.get(), std::string(BaseName(path)).c_str(), size,
                                        settings.window);
        }
        if (outcome != ExchangeOutcome::Done) {
            Report("%s", FailureLine(outcome));
            return ExitFailure;
        }
        Report("File Sent.............\n");
    }

    ExchangeOutcome outcome = Exchange(endpoint, EndConnectionCommand);
    // A byte after the last answer means that answers were counted out of step, and the server
    // may not have stored what it answered.
    if (outcome == ExchangeOutcome::Done) {
        outcome = endpoint.AwaitClose(CloseWait);
    }
    if (outcome != ExchangeOutcome::Done) {
        Report("%s", FailureLine(outcome));
        return ExitFailure;
    }
    Report("Connection ended......\n");
    return ExitSuccess;
}
