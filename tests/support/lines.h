// The lines ferry writes to standard output, each with its "\n", as Process::Output() gives them,
// and the words of standard error that several tests look for.
#pragma once

#include <string>

namespace harness::lines {

// The server's.
inline const std::string ServerStarted = "Server Started........\n";
inline const std::string ClientConnected = "Client Connected......\n";
inline const std::string FileReceived = "File Received.........\n";
inline const std::string ServerConnectionEnded = "Connection Ended......\n";
inline const std::string ClientOutOfStep = "Client out of step.\n";
inline const std::string ClientDisconnected = "Client disconnected.\n";
inline const std::string ConnectionToClientFailed = "Connection to client failed.\n";
inline const std::string ClientTimedOut = "Client timed out.\n";
inline const std::string UnusableFileName = "Unusable file name.\n";
inline const std::string UnusableFileSize = "Unusable file size.\n";
inline const std::string FailedToWriteFile = "Failed to write file.\n";

// The client's.
inline const std::string ConnectedToServer = "Connected to server...\n";
inline const std::string FileSent = "File Sent.............\n";
inline const std::string ClientConnectionEnded = "Connection ended......\n";
inline const std::string ServerClosedTheConnection = "Server closed the connection.\n";
inline const std::string ServerTimedOut = "Server timed out.\n";
inline const std::string ConnectionToServerFailed = "Connection to server failed.\n";
inline const std::string FailedToReadFile = "Failed to read file.\n";
// In ferry's own session, where a file the server does not store leaves the connection open.
inline const std::string FileNotStored = "File Not Stored.......\n";
inline const std::string FileArrivedDamaged = "File arrived damaged.\n";

// Either's: a server that cannot listen, or a client that cannot connect.
inline const std::string FailedToConnect = "Failed to connect.\n";

// Why a server without a code refuses to serve a directory, on standard error after its path.
inline const std::string HomeWhy =
    "it is your home directory, and any client could plant files such as .ssh/authorized_keys or "
    ".bashrc there";
inline const std::string SshWhy =
    "it holds .ssh, and any client could plant files such as .ssh/authorized_keys there";
inline const std::string GitWhy =
    "it holds .git, and any client could replace its files or plant hooks such as "
    ".git/hooks/pre-commit there";

// A whole session that stores one file, as each end reports it.
inline const std::string OneFileSent = ConnectedToServer + FileSent + ClientConnectionEnded;
inline const std::string OneFileReceived = ClientConnected + FileReceived + ServerConnectionEnded;

}  // namespace harness::lines
