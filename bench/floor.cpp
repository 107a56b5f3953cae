// What the protocol alone costs: ferry's lockstep message pattern on the same port, with no file
// I/O, and a plain stream copy beside it for comparison. Linux only, like the benchmark that runs
// it.
//
//   ferry_floor serve [nodelay]        answers lockstep clients until killed
//   ferry_floor send BYTES [nodelay]   sends BYTES of zeros as one file, as the ferry client does
//   ferry_floor raw-serve              takes plain streams until killed, each written to raw.bin
//   ferry_floor raw-send FILE          sends FILE as one plain stream, waits until it is written
//   ferry_floor start                  exits at once: what starting a process costs
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lockstep/protocol.h"
#include "rules/settings.h"

namespace {

constexpr int AcknowledgementLength = 2;

bool SendAll(int s, const char* data, int length) {
    for (ssize_t sent = 0; length > 0; data += sent, length -= static_cast<int>(sent)) {
        if ((sent = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL)) <= 0) return false;
    }
    return true;
}

bool ReceiveAll(int s, char* data, int length) {
    for (ssize_t got = 0; length > 0; data += got, length -= static_cast<int>(got)) {
        if ((got = ::recv(s, data, static_cast<size_t>(length), 0)) <= 0) return false;
    }
    return true;
}

bool Exchange(int s, std::string_view message) {
    char answer[TextLimit];
    return SendAll(s, message.data(), static_cast<int>(message.size())) &&
           ::recv(s, answer, sizeof answer, 0) > 0;
}

int Socket(bool noDelay) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0), one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (noDelay) ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

sockaddr_in FerryAddress(in_addr_t host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(TransferPort);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

int Connect(bool noDelay) {
    int s = Socket(noDelay);
    sockaddr_in address = FerryAddress(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
    return s;
}

int Listen(bool noDelay) {
    int s = Socket(noDelay);  // accepted sockets inherit TCP_NODELAY
    sockaddr_in address = FerryAddress(INADDR_ANY);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 1) != 0)
        std::exit(1);
    return s;
}

// One connection, answered the way the ferry server answers it.
void ServeLockstep(int s) {
    char text[TextLimit + 1], chunk[ChunkSize];
    for (ssize_t got; (got = ::recv(s, text, TextLimit, 0)) > 0;) {
        std::string_view command(text, static_cast<size_t>(got));
        if (!SendAll(s, Acknowledgement, AcknowledgementLength)) return;
        if (command == EndConnectionCommand) return;
        if (command != FileSendCommand) continue;
        for (int announcement = 0; announcement < 2; ++announcement) {  // name, then size
            if ((got = ::recv(s, text, TextLimit, 0)) <= 0) return;
            if (!SendAll(s, Acknowledgement, AcknowledgementLength)) return;
        }
        text[got] = '\0';
        for (int remaining = std::atoi(text); remaining > 0; remaining -= ChunkSize) {
            int length = remaining < ChunkSize ? remaining : ChunkSize;
            if (!ReceiveAll(s, chunk, length) ||
                !SendAll(s, Acknowledgement, AcknowledgementLength))
                return;
        }
    }
}

void SendLockstep(int size, bool noDelay) {
    static char chunk[ChunkSize];
    int s = Connect(noDelay);
    bool ok = Exchange(s, FileSendCommand) && Exchange(s, "floor.bin") &&
              Exchange(s, std::to_string(size));
    for (int remaining = size; ok && remaining > 0; remaining -= ChunkSize) {
        ok = Exchange(s, std::string_view(chunk, remaining < ChunkSize ? remaining : ChunkSize));
    }
    if (!ok || !Exchange(s, EndConnectionCommand)) std::exit(1);
}

void ServeRaw(int s) {
    static char block[FileBufferSize];
    int out = ::open("raw.bin", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    for (ssize_t got; (got = ::recv(s, block, sizeof block, 0)) > 0;) {
        if (::write(out, block, static_cast<size_t>(got)) != got) break;
    }
    ::close(out);  // the sender waits for the close that follows
}

void SendRaw(const char* path) {
    static char block[FileBufferSize];
    int in = ::open(path, O_RDONLY), s = Connect(false);
    for (ssize_t got; (got = ::read(in, block, sizeof block)) > 0;) {
        if (!SendAll(s, block, static_cast<int>(got))) std::exit(1);
    }
    ::shutdown(s, SHUT_WR);
    char end;
    if (in < 0 || ::recv(s, &end, 1, 0) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    bool noDelay = argc > 2 && std::string_view(argv[argc - 1]) == "nodelay";
    if (mode == "serve" || mode == "raw-serve") {
        int listener = Listen(noDelay);
        for (;;) {
            int s = ::accept(listener, nullptr, nullptr);
            if (s < 0) continue;
            mode == "serve" ? ServeLockstep(s) : ServeRaw(s);
            ::close(s);
        }
    }
    if (mode == "start") return 0;
    if (mode == "send" && argc > 2)
        SendLockstep(std::atoi(argv[2]), noDelay);
    else if (mode == "raw-send" && argc > 2)
        SendRaw(argv[2]);
    else
        return 2;
    return 0;
}
