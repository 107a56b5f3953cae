// The fixed console lines that peers and scripts read, each written once here: a phrase padded
// with dots to 22 characters, or a short sentence.
#pragma once

namespace lines {

inline constexpr const char* ServerStarted = "Server Started........\n";
inline constexpr const char* ClientConnected = "Client Connected......\n";
inline constexpr const char* FileReceived = "File Received.........\n";
inline constexpr const char* ServerConnectionEnded = "Connection Ended......\n";
inline constexpr const char* ConnectedToServer = "Connected to server...\n";
inline constexpr const char* FileSent = "File Sent.............\n";
inline constexpr const char* FileNotStored = "File Not Stored.......\n";
inline constexpr const char* FileArrivedDamaged = "File arrived damaged.\n";
inline constexpr const char* ClientConnectionEnded = "Connection ended......\n";
inline constexpr const char* FolderNeedsFerryServer = "A folder needs a ferry server.\n";
inline constexpr const char* SameName = "Two files have the same name.\n";
inline constexpr const char* FailedToConnect = "Failed to connect.\n";
// Formats, with the host as the user wrote it.
inline constexpr const char* CannotFindHost = "Cannot find host %s.\n";

}  // namespace lines
