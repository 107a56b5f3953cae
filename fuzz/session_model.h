// The model of the server's half of ferry's own session that its fuzzers check the server against:
// the sessions an input holds, the pieces they reach the server in, and the answers and entries
// that the server must send and leave. extended_session_fuzzer.cpp tells how it works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/session_harness.h"
#include "session/frames.h"

// What one send on the socket pair takes at most, well within its buffer.
inline constexpr std::size_t LargestPiece = std::size_t{64} * 1024;
inline constexpr std::uint32_t OfferedFeatures =
    Feature::Folders | Feature::Resume | Feature::DryRun;
inline constexpr unsigned DirectoryMode = 0777U & ~SessionMask;

// One session of the input, its stream with the repeats made.
struct SessionInput {
    std::string stream;
    bool keep = false;
    bool agePartials = false;
};

// The input's sessions, split at the harness's own frames and with their repeats made.
std::vector<SessionInput> Sessions(std::string_view input, bool keep);
// The stream cut as cut says: 0 in pieces of LargestPiece, any other value in pieces of 1 to twice
// that value.
std::vector<std::string_view> Pieces(std::string_view stream, std::uint8_t cut);

// The answers to the files and proposals, and whether the session said Bye.
struct Answers {
    std::vector<Frame> frames;
    bool bye = false;
};

// What a decoder's error is, for the message of a fault.
const char* Describe(FrameError error);

// The answers in what the server sent from its Welcome on, which must offer the features.
Answers ReadAnswers(std::string_view stream, std::uint32_t welcomed = OfferedFeatures);

// The tree under the working directory as the model holds it.
struct Node {
    FoundEntry::Kind kind = FoundEntry::Kind::Directory;
    // A file's bytes, a link's target.
    std::string bytes;
    // Known only when the session set it, and until the entry (a directory: what it holds)
    // changes again.
    std::optional<std::int64_t> modified;
    unsigned mode = DirectoryMode;
    // A partial file made older than it may wait.
    bool aged = false;
};
using Tree = std::map<std::string, Node>;

// The working directory of a fresh scene: the planted links alone.
Tree PlantedTree();

// One session's stream played through the model, on the tree, from the pieces the server
// receives: the answers it must send, and the most descriptors it holds at once, at least. With
// answered null, it writes the hashes a client would send where the stream left them zero;
// otherwise it reads the server's answers where the input could not tell them (a file refused
// for room).
struct Played {
    Answers answers;
    std::size_t mostHeld = 0;
};
Played PlaySession(Tree& tree, bool keep, std::size_t inputSize, const Answers* answered,
                   std::string& stream, const std::vector<std::string_view>& pieces);

// Fail when the server's answers, or the entries under the working directory, are other than the
// model's.
void CheckAnswers(const Answers& answered, const Answers& expected);
void CheckTree(const std::vector<FoundEntry>& found, const Tree& tree);

// Makes every partial file older than it may wait, on the disk and in the model.
void AgePartials(const Scene& scene, Tree& tree);
