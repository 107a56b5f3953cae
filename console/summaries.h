// The lines that tell a person at a terminal what happened, beside the console lines that peers
// and scripts read. Pure, like the meter's line, so that tables show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A byte count in binary units with one decimal, e.g. "12.3 MiB"; whole bytes below a KiB.
std::string BytesText(double bytes);

// Who may store files in a server's directory.
struct ServerAccess {
    // Only clients that prove the secret code.
    bool codeRequired = false;
    // Only clients from the networks that --allow names.
    bool networksLimited = false;
    // --legacy, which takes no code, so that none can be offered.
    bool takesNoCode = false;
};

// The server's first words to a person: the port, the addresses that a sender may give, the
// directory that files go to and how to stop it; then who may store files there and, when anyone
// may, how to require a code.
std::string ListeningLine(int port, const std::vector<std::string>& addresses,
                          std::string_view directory, const ServerAccess& access);

// The server's words for a stored file: its name as stored, its size, the client and the time.
std::string StoredLine(std::string_view name, std::int64_t size, std::string_view client,
                       double seconds);

// The client's words for a file that is stored, in scp's shape: its name, 100%, its size, the
// average rate of the bytes that crossed the network for it (fewer for a resumed file) and the
// time it took.
std::string SentLine(std::string_view name, std::int64_t size, std::int64_t wireBytes,
                     double seconds);

// The client's closing words after several files: how many, how much, how long and how fast.
std::string TotalsLine(int files, std::int64_t bytes, double seconds);

// What the server keeps of a run that broke off, as far as the client knows, for the words that
// say so and what the same command would do.
struct KeptWords {
    enum class Kind {
        // Nothing is known of the server yet.
        Unknown,
        // The lockstep protocol: a file is stored once the next command is answered.
        Lockstep,
        // Ferry's own session, whose server drops a file that broke off.
        Session,
        // Ferry's own session with resume: the server keeps what arrived, for the next time.
        SessionWithResume,
        DryRun,
    };
    Kind kind = Kind::Unknown;
    // The files answered stored or unchanged, of all the run holds (0 when not yet known).
    int done = 0;
    int total = 0;
    // The file whose bytes were going when it broke off; empty between files.
    std::string current;
};

// "ferry: the server keeps each file that arrived whole (3 of 10 answered) and what arrived of
// big.iso; the same command resumes it and sends the rest\n", in the words of each kind.
std::string KeptLine(const KeptWords& kept);
