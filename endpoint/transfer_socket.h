#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/platform.h"

// How one step of an exchange ended; every value but Done ends the connection.
enum class ExchangeOutcome {
    Done,
    PeerClosed,
    ConnectionFailed,
    TimedOut,
    UnusableName,
    UnusableSize,
    CannotCreate,
    WriteFailed,
    ReadFailed,
};

// The process's one network endpoint. Its state is static: every object works on the same sockets,
// and the program makes exactly one, before main, so that both modes start with a socket made.
class TransferSocket {
public:
    TransferSocket();

    bool Connect(const char* address, int port);
    bool Listen(int port);
    // Waits for the next client and makes its connection the active socket.
    void Accept();
    // Makes a connection made elsewhere the active socket, as Accept does with a client's; Close
    // ends it the same way. Lets the session code be driven without a listening socket.
    void Adopt(platform::SOCKET connection);
    // Sends and receives on the active socket give up after this many seconds without progress.
    bool LimitIdleTime(int seconds);
    ExchangeOutcome SendText(const char* text);
    // One receive of at most size bytes, terminated after them; buffer holds size + 1 bytes.
    int Receive(char* buffer, int size);
    // Client side: waits for the answer to the message just sent.
    ExchangeOutcome AwaitAcknowledgement();
    // Ends the client's connection; the listening socket is active again.
    int Close();

    // Server half of one file exchange: fills the caller's zeroed name field with the announced
    // name.
    ExchangeOutcome ReceiveFile(char* nameField);
    // Client half of one file exchange, for an open regular file of the given size.
    ExchangeOutcome SendFile(std::FILE* file, const char* baseName, std::int32_t size);

    // What a send or receive result that is not a success says about the connection.
    static ExchangeOutcome FailureOf(int result);

private:
    // Takes one name or size text into a zeroed field of more than TextLimit bytes, and answers it.
    ExchangeOutcome ReceiveAnnouncement(char* field, std::string_view& text);
    void SetPeerAddress(const char* address, int port);
    ExchangeOutcome SendWhole(const char* data, int length);
    ExchangeOutcome ReceiveWhole(char* buffer, int length);

    static platform::WSADATA wsaData;
    static platform::SOCKET activeSocket;
    static platform::SOCKET baseSocket;
    static platform::SOCKET acceptedSocket;
    static platform::sockaddr_in peerAddress;
};
