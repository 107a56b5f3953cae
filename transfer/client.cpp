#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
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
    default:
        return "Connection to server failed.\n";
    }
}

// Every check that can refuse the file is made before anything is sent, so that a file that cannot
// be sent never reaches the server as an empty one.
const char* CheckOutgoingFile(std::FILE* file, std::string_view baseName, std::int64_t& size) {
    size = platform::RegularFileSize(file);
    if (size < 0) {
        return "Not a regular file.\n";
    }
    if (baseName.empty()) {
        return "File name is empty.\n";
    }
    if (baseName.size() >= static_cast<std::size_t>(TextLimit)) {
        return "File name is longer than 31 bytes.\n";
    }
    if (size > std::numeric_limits<std::int32_t>::max()) {
        return "File is too large: 2147483647 bytes at most.\n";
    }
    return nullptr;
}

// Sends one text message and waits for its acknowledgement.
ExchangeOutcome Exchange(TransferSocket& endpoint, const char* text) {
    ExchangeOutcome sent = endpoint.SendText(text);
    return sent == ExchangeOutcome::Done ? endpoint.AwaitAcknowledgement() : sent;
}

}  // namespace

ExchangeOutcome TransferSocket::AwaitAcknowledgement() {
    // Whatever one receive brings is taken as the acknowledgement; only its absence matters.
    char acknowledgement[TextLimit + 1];
    int received = Receive(acknowledgement, TextLimit);
    return received > 0 ? ExchangeOutcome::Done : FailureOf(received);
}

ExchangeOutcome TransferSocket::SendFile(std::FILE* file, const char* baseName, std::int32_t size) {
    const std::string sizeText = SizeText(size);
    for (const char* announcement : {baseName, sizeText.c_str()}) {
        if (ExchangeOutcome answered = Exchange(*this, announcement);
            answered != ExchangeOutcome::Done) {
            return answered;
        }
    }

    // The file is read a block at a time, straight into the block that its chunks are sent from;
    // a stdio buffer would only copy them once more.
    std::setvbuf(file, nullptr, _IONBF, 0);
    ProgressMeter meter(size);
    char block[FileBufferSize];
    for (std::int32_t remaining = size; remaining > 0;) {
        const int blockLength = remaining < FileBufferSize ? remaining : FileBufferSize;
        // A file that shrank since it was measured ends the transfer instead of sending stale
        // bytes.
        if (std::fread(block, 1, static_cast<std::size_t>(blockLength), file) !=
            static_cast<std::size_t>(blockLength)) {
            return ExchangeOutcome::ReadFailed;
        }
        for (int offset = 0; offset < blockLength;) {
            const int length = ChunkLength(blockLength - offset);
            if (ExchangeOutcome sent = SendWhole(block + offset, length);
                sent != ExchangeOutcome::Done) {
                return sent;
            }
            if (ExchangeOutcome answered = AwaitAcknowledgement();
                answered != ExchangeOutcome::Done) {
                return answered;
            }
            meter.Advance(length);
            offset += length;
        }
        remaining -= blockLength;
    }
    return ExchangeOutcome::Done;
}

int RunClient(TransferSocket& endpoint, const char* address, const char* path) {
    FileHandle file(std::fopen(path, "rb"));
    if (!file) {
        Report("Cannot open file: %s.\n", std::strerror(errno));
        return ExitFailure;
    }
    const std::string baseName(BaseName(path));
    std::int64_t size = 0;
    if (const char* problem = CheckOutgoingFile(file.get(), baseName, size)) {
        Report("%s", problem);
        return ExitFailure;
    }

    endpoint.LimitIdleTime(IdleLimit);
    if (!endpoint.Connect(address, TransferPort)) {
        return ExitFailure;
    }
    Report("Connected to server...\n");

    ExchangeOutcome outcome = Exchange(endpoint, FileSendCommand);
    if (outcome == ExchangeOutcome::Done) {
        outcome = endpoint.SendFile(file.get(), baseName.c_str(), static_cast<std::int32_t>(size));
    }
    if (outcome != ExchangeOutcome::Done) {
        Report("%s", FailureLine(outcome));
        return ExitFailure;
    }
    Report("File Sent.............\n");

    outcome = Exchange(endpoint, EndConnectionCommand);
    if (outcome != ExchangeOutcome::Done) {
        Report("%s", FailureLine(outcome));
        return ExitFailure;
    }
    Report("Connection ended......\n");
    return ExitSuccess;
}
