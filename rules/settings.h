// What the command line chose: every mode takes its settings from one value handed down, and from
// nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/addresses.h"
#include "rules/turns.h"

// The TCP port of the protocol, which both ends use unless told otherwise.
inline constexpr int TransferPort = 27015;
// A connection on which nothing moves for this many seconds is given up, unless told otherwise.
inline constexpr int DefaultIdleLimitSeconds = 60;

// The operand that stands for standard input.
inline constexpr const char* StandardInputOperand = "-";

struct Settings {
    int port = TransferPort;
    int idleLimitSeconds = DefaultIdleLimitSeconds;
    // Server: where files are stored; empty is the working directory.
    std::string directory;
    // Server: a line on standard error for each connection and each file. Client: a line on
    // standard error for every entry of the run, sent or not, with the reason.
    bool verbose = false;
    // Client: errors alone, on standard error; no console lines and no lines for a person.
    bool quiet = false;
    // Both: one JSON object per line on standard output for each entry (the client) or each file
    // stored or refused (the server), and the client's closing summary, in place of the console
    // lines.
    bool json = false;
    // Server: serve one client, then exit with its outcome.
    bool once = false;
    // Server: only clients in these networks are served; none serves every client.
    std::vector<IpNetwork> allowed;
    // Server: an existing entry is never replaced; the file takes the first free kept name.
    bool keep = false;
    // Server: clients served at once, 1 to LargestMaxClients.
    int maxClients = DefaultMaxClients;
    // Server: what each client served may hold open, shared out at the start from what the
    // process may open.
    ClientShare share;
    // Client: files of 2 GiB or more may be sent, to a server that reads sizes in 64 bits.
    bool largeFiles = false;
    // Client: chunks sent ahead of their answers, 1 to LargestWindow; 1 is lockstep.
    int window = 1;
    // Both: speak only the lockstep protocol. A client sends no hello; a server answers one "OK"
    // and ignores it, as a server that knows only that protocol does.
    bool legacy = false;
    // Client: the name that the one FILE is sent under instead of its base name; standard input
    // ("-") has none of its own.
    std::string name;
    // Client: files are compared with the server's by their hash, not by size and time.
    bool checksum = false;
    // Client: the entries are proposed and the server's offers said, but no data goes.
    bool dryRun = false;
    // Client: the folder of the server's directory that the run's files and folders go under,
    // its components joined by "/"; empty for the directory itself.
    std::string into;
    // Both: where the secret code comes from. With one, a server serves only clients that prove
    // they hold it, a client sends only to a server that proves it, and all after the handshake
    // is sealed.
    enum class SecretFrom {
        None,
        // --secret alone: a server makes a code, a client asks for one at the terminal.
        Made,
        // --secret=CODE, which other users of the machine may see.
        CommandLine,
        // --secret-file=PATH.
        File,
        // FERRY_SECRET.
        Environment,
    };
    SecretFrom secretFrom = SecretFrom::None;
    // The code for CommandLine, the path for File.
    std::string secretGiven;
    // Once the code is read, the key that the handshake proves; none without a code.
    std::optional<std::array<std::uint8_t, 32>> sharedKey;
    // Client: the server's address and the files to send; no address runs the server.
    std::string address;
    std::vector<std::string> files;
};
