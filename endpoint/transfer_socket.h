#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "transfer/server_rules.h"

// How one step of an exchange ended; every value but Done ends the connection. Never dropped:
// every function that returns one is [[nodiscard]] through it.
// (clang-format 14 takes the attribute for the start of an initializer, hence the markers.)
// clang-format off
enum class [[nodiscard]] ExchangeOutcome {
    Done,
    PeerClosed,
    ConnectionFailed,
    TimedOut,
    UnusableName,
    UnusableSize,
    CannotCreate,
    // The announced size is more than the disk has free.
    NoRoom,
    WriteFailed,
    ReadFailed,
    // The file grew past its announced size while it was sent, so what went was not all of it.
    FileChanged,
    // The peer's bytes do not fit the exchange: the two ends no longer agree where a message ends.
    OutOfStep,
};
// clang-format on

class IncomingFile;

// The process's one network endpoint. Its state is static: every object works on the same sockets,
// and the program makes exactly one, before main, so that both modes start with a socket made.
class TransferSocket {
public:
    TransferSocket();

    // Tries the addresses that address stands for, in the resolver's order, until one connects;
    // says on standard error why each one that did not failed.
    [[nodiscard]] bool Connect(const char* address, int port);
    // Listens on every local interface: of both families on the dual-stack socket made at start,
    // of IPv4 alone where the system has no IPv6.
    [[nodiscard]] bool Listen(int port);
    // Waits for the next client and makes its connection the active socket.
    void Accept();
    // The address and port of the client that Accept took, an IPv4 client by its IPv4 address
    // (never in the mapped form the dual-stack socket shows it in); none for an adopted connection.
    static ClientEndpoint Client();
    // Makes a connection made elsewhere the active socket, as Accept does with a client's; Close
    // ends it the same way. Lets the session code be driven without a listening socket.
    void Adopt(platform::SOCKET connection);
    // Sends and receives on the active socket give up after this many seconds without progress,
    // and a message that is not whole this long after its first byte is given up too.
    [[nodiscard]] bool LimitIdleTime(int seconds);
    ExchangeOutcome SendText(const char* text);
    // One receive of at most size bytes, terminated after them; buffer holds size + 1 bytes.
    [[nodiscard]] int Receive(char* buffer, int size);
    // Server side: takes one command into a zeroed buffer of more than TextLimit bytes. A command
    // word that arrives in pieces is taken whole. Gives up after limit without a first byte.
    ExchangeOutcome ReceiveCommand(char* buffer, std::string_view& text,
                                   std::chrono::milliseconds limit);
    // Server side: takes one name or size text into a zeroed field of more than TextLimit bytes,
    // and answers it.
    ExchangeOutcome ReceiveAnnouncement(char* field, std::string_view& text);
    // Client side: waits for the answer to the message just sent, exactly "OK".
    ExchangeOutcome AwaitAcknowledgement();
    // Client side: waits for answers to the owed chunks sent (at most LargestWindow), exactly "OK"
    // each, read as a stream: all that have arrived are counted, one split on its way once whole.
    ExchangeOutcome AwaitAcknowledgements(int owed, int& counted);
    // Server side: receives into block, after its filled bytes, whatever has arrived of the chunks
    // that make up its length bytes, and after every receive answers, in one send, each chunk
    // that it made whole. Returns once filled ends a chunk; a chunk begun must be whole within the
    // idle limit.
    ExchangeOutcome ReceiveChunks(char* block, int& filled, int length);
    // Client side: waits for the server's first answer to arrive for as long as it takes, since
    // a server busy with other clients answers only when their turn is over. notice runs once
    // when nothing has come for noticeAfter.
    ExchangeOutcome AwaitTurn(std::chrono::milliseconds noticeAfter,
                              const std::function<void()>& notice);
    // Client side, after the last answer: waits up to limit for the server to close. Any further
    // byte means the two ends were out of step.
    ExchangeOutcome AwaitClose(std::chrono::milliseconds limit);
    // Ends the client's connection; the listening socket is active again.
    int Close();

    // Server half of one file exchange: fills the caller's zeroed name field with the announced
    // name and receives the file into file, which holds it, whole, until the caller stores it.
    ExchangeOutcome ReceiveFile(char* nameField, IncomingFile& file);
    // Client half of one file exchange, for an open regular file of the given size, with up to
    // window chunks sent ahead of their answers.
    ExchangeOutcome SendFile(std::FILE* file, const char* baseName, std::int64_t size, int window);

    // What a send or receive result that is not a success says about the connection.
    static ExchangeOutcome FailureOf(int result);

private:
    using Clock = std::chrono::steady_clock;

    // The addresses, with the port, of a numeric address or a host name, in the resolver's order;
    // says so when there are none.
    bool Resolve(const char* address, int port, std::vector<sockaddr_storage>& found);
    // Closes the socket made at start and makes one of the family in its place, with the same
    // idle limit.
    bool ReplaceSocket(int family);
    // Narrows the receive timeout to the time left before deadline; false once it has passed or
    // the timeout cannot be set.
    bool NarrowReceiveTimeout(Clock::time_point deadline);
    // Puts the receive timeout back to the idle limit.
    bool RestoreReceiveTimeout();
    // Sets the receive timeout of the active socket, unless it is set so already.
    bool SetActiveReceiveTimeout(int milliseconds);
    // The one partial-send loop: all of data goes out, or the connection has failed.
    ExchangeOutcome SendWhole(const char* data, int length);
    // The one partial-receive loop: exactly length bytes arrive, or the connection has ended.
    ExchangeOutcome ReceiveWhole(char* buffer, int length);
    // One send or recv on the active socket, made again when a signal cut it short.
    int SendSome(const char* data, int length);
    int ReceiveSome(char* buffer, int length);

    static platform::WSADATA wsaData;
    static platform::SOCKET activeSocket;
    static platform::SOCKET baseSocket;
    static platform::SOCKET acceptedSocket;
    static sockaddr_storage peerAddress;
    // The family of baseSocket; a dual-stack IPv6 socket reaches IPv4 addresses too.
    static int socketFamily;
    static bool dualStack;
    static std::chrono::milliseconds idleLimit;
    // The receive timeout last set on the active socket; -1 when not known.
    static int receiveTimeout;
};
