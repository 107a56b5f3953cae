// Feeds the server's half of ferry's own session a client's side from the fuzz input, and checks
// what the session answers and leaves against what that input may store.
//
// The input's first byte sets the session: its top bit is --keep, its other bits cut the rest as
// the frame decoder's fuzzer does (0 whole, any other value pieces of 1 to twice that value). The
// rest is what a client sends after the server's "XS", Hello first. The pieces go in order into one
// end of a socket pair that keeps them apart, so that each receive of the server takes one; that
// end is then shut for writing. The session is served from the Welcome on, in a fresh working
// directory, until it returns. It fails on a crash or sanitizer report, a session that does not end
// once its input is used up, any file named outside the working directory, and on answers or files
// other than the input's own: the input's frames are played through a model of the session, which
// stores a file only when all its bytes came with their hash, and the server must send the same
// answers and leave exactly the files the model stored, each with the model's bytes. The model
// takes the name a file is stored under from the server's pure name rules, which are tested on
// their own; the wrapped calls check that every name the session uses stays in its directory.

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "endpoint/connection.h"
#include "fuzz/session_harness.h"
#include "transfer/content_hash.h"
#include "transfer/modes.h"
#include "transfer/rules.h"
#include "transfer/server_rules.h"
#include "transfer/session.h"

namespace {

// What one send on the socket pair takes at most, well within its buffer.
constexpr std::size_t LargestPiece = std::size_t{64} * 1024;
// What the file systems under the working directory take as one name.
constexpr std::size_t LongestName = 255;

std::vector<std::string_view> Pieces(std::string_view stream, std::uint8_t cut) {
    std::uint32_t state = cut;
    std::vector<std::string_view> pieces;
    while (!stream.empty()) {
        std::size_t length = LargestPiece;
        if (cut != 0) {
            state = state * 1103515245U + 12345U;
            length = 1 + (state >> 16) % (2U * cut);
        }
        pieces.push_back(stream.substr(0, length));
        stream.remove_prefix(pieces.back().size());
    }
    return pieces;
}

// What the server sent: Welcome, a FileResult for each file, and Bye when the client ended.
struct Answers {
    std::vector<FileResult> results;
    bool bye = false;
};

Answers ReadAnswers(std::string_view stream) {
    FrameDecoder decoder;
    Answers answers;
    bool welcomed = false;
    while (!stream.empty()) {
        FrameDecoder::Result result = decoder.Feed(stream);
        if (result.error != FrameError::None) {
            Fail("the server sent a frame its own decoder refuses: %s", Describe(result.error));
        }
        if (!result.frame) {
            Fail("the server's answers end in the middle of a frame");
        }
        const Frame& frame = *result.frame;
        if (answers.bye) {
            Fail("the server sent a frame after Bye");
        }
        if (!welcomed) {
            if (!(frame == Frame{Welcome{SessionVersion, 0}})) {
                Fail("the server's first frame is no Welcome of version %d", SessionVersion);
            }
            welcomed = true;
        } else if (const auto* file = std::get_if<FileResult>(&frame)) {
            answers.results.push_back(*file);
        } else if (std::holds_alternative<Bye>(frame)) {
            answers.bye = true;
        } else {
            Fail("the server sent a frame of type %d, which it never sends in a session",
                 static_cast<int>(TypeOf(frame)));
        }
    }
    if (!welcomed) {
        Fail("the server sent no Welcome");
    }
    return answers;
}

// What the session should have done with the input: the answers it owes, and the files it leaves,
// by the name each is stored under.
struct Expected {
    Answers answers;
    std::map<std::string, std::string> files;
};

// A file of the model on its way in: without a name it is refused already.
struct ModelFile {
    std::optional<std::string> name;
    std::optional<std::int64_t> size;
    std::int64_t received = 0;
    std::string bytes;
};

// Plays the client's frames through the rules of the session. The one thing the model cannot tell
// from the input is how much room the disk has: a file whose size is announced may be refused for
// room when, and only when, the server says so and the input could not have carried it whole.
class Model {
public:
    Model(std::string_view stream, bool keep, const Answers& answered)
        : stream(stream), inputSize(stream.size()), keep(keep), answered(answered) {}

    Expected Run() {
        std::optional<Frame> first = Next();
        const auto* hello = first ? std::get_if<Hello>(&*first) : nullptr;
        if (hello == nullptr || hello->version != SessionVersion || hello->features != 0) {
            return expected;
        }
        while (std::optional<Frame> frame = Next()) {
            if (!Step(*frame)) {
                return expected;
            }
        }
        return expected;
    }

private:
    // The next whole frame; none once the stream ends, is cut off or is refused.
    std::optional<Frame> Next() {
        FrameDecoder::Result result = decoder.Feed(stream);
        if (result.error != FrameError::None) {
            return std::nullopt;
        }
        return std::move(result.frame);
    }

    void Answer(FileStatus status, std::string storedName = "") {
        expected.answers.results.push_back({status, std::move(storedName), ""});
    }

    // Whether the server's next answer, the one the model is about to owe, says status.
    bool ServerSays(FileStatus status) const {
        const std::size_t at = expected.answers.results.size();
        return at < answered.results.size() && answered.results[at].status == status;
    }

    // The name a whole file goes under: its own, or with keep the first kept name free.
    std::optional<std::string> PlaceFor(const std::string& name) const {
        if (!keep) {
            return name;
        }
        for (int number = 0;; ++number) {
            std::string kept = KeptName(name, number);
            if (kept.size() > LongestName) {
                return std::nullopt;
            }
            if (expected.files.count(kept) == 0) {
                return kept;
            }
        }
    }

    // False when the frame ends the session.
    bool Step(const Frame& frame) {
        if (const auto* header = std::get_if<FileHeader>(&frame); header != nullptr && !current) {
            current.emplace();
            current->size = header->size;
            std::optional<std::string> name = StoredSessionName(header->name, FileNameRules::Posix);
            if (!name || IsServersOwnName(*name)) {
                Answer(FileStatus::UnusableName);
            } else if (header->size && ServerSays(FileStatus::NoRoom)) {
                if (*header->size <= static_cast<std::int64_t>(inputSize)) {
                    Fail("a file of %lld bytes, which fits, was refused for room",
                         static_cast<long long>(*header->size));
                }
                Answer(FileStatus::NoRoom);
            } else {
                current->name = std::move(name);
            }
            return true;
        }
        if (const auto* data = std::get_if<Data>(&frame); data != nullptr && current) {
            const auto length = static_cast<std::int64_t>(data->bytes.size());
            if (current->size && current->received + length > *current->size) {
                return false;
            }
            current->received += length;
            if (current->name) {
                current->bytes += data->bytes;
            }
            return true;
        }
        if (const auto* end = std::get_if<FileEnd>(&frame); end != nullptr && current) {
            const std::int64_t size = current->size ? *current->size : end->size.value_or(-1);
            if (current->size.has_value() == end->size.has_value() || current->received != size) {
                return false;
            }
            if (current->name) {
                ContentHash hash;
                hash.Add(current->bytes);
                if (hash.Digest() != end->hash) {
                    Answer(FileStatus::HashMismatch);
                } else if (std::optional<std::string> place = PlaceFor(*current->name)) {
                    expected.files[*place] = std::move(current->bytes);
                    Answer(FileStatus::Stored, *place);
                } else {
                    Answer(FileStatus::WriteFailed);
                }
            }
            current.reset();
            return true;
        }
        if (std::holds_alternative<Abandon>(frame) && current) {
            if (current->name) {
                Answer(FileStatus::Abandoned);
            }
            current.reset();
            return true;
        }
        if (std::holds_alternative<End>(frame) && !current) {
            expected.answers.bye = true;
        }
        return false;
    }

    std::string_view stream;
    const std::size_t inputSize;
    const bool keep;
    const Answers& answered;
    FrameDecoder decoder;
    std::optional<ModelFile> current;
    Expected expected;
};

void CheckAnswers(const Answers& answered, const Answers& expected) {
    const std::size_t common = std::min(answered.results.size(), expected.results.size());
    for (std::size_t at = 0; at < common; ++at) {
        const FileResult& got = answered.results[at];
        const FileResult& owed = expected.results[at];
        if (got.status != owed.status || got.storedName != owed.storedName) {
            Fail(
                "answer %zu: the server says status %d and name %s; the input asks for status %d "
                "and name %s",
                at + 1, static_cast<int>(got.status), LoggedName(got.storedName).c_str(),
                static_cast<int>(owed.status), LoggedName(owed.storedName).c_str());
        }
        if ((got.status == FileStatus::Stored) != got.reason.empty()) {
            Fail("answer %zu: status %d comes with the reason %s", at + 1,
                 static_cast<int>(got.status), LoggedName(got.reason).c_str());
        }
    }
    if (answered.results.size() != expected.results.size()) {
        Fail("the server answered %zu files; the input asks for %zu answers",
             answered.results.size(), expected.results.size());
    }
    if (answered.bye != expected.bye) {
        Fail(expected.bye ? "the client ended the session and the server sent no Bye"
                          : "the server sent Bye to a session that did not end with End");
    }
}

void CheckFiles(const std::filesystem::path& directory,
                const std::map<std::string, std::string>& files) {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        const auto stored = files.find(name);
        if (stored == files.end()) {
            Fail("%s is left in the working directory, and no file was stored under it",
                 LoggedName(name).c_str());
        }
        if (entry.is_symlink() || !entry.is_regular_file()) {
            Fail("%s is left in the working directory and is no regular file",
                 LoggedName(name).c_str());
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes != stored->second) {
            Fail("%s holds %zu bytes other than the %zu that the input stored under it",
                 LoggedName(name).c_str(), bytes.size(), stored->second.size());
        }
        ++found;
    }
    if (found != files.size()) {
        Fail("%zu files stored whole are missing from the working directory", files.size() - found);
    }
}

}  // namespace

// The other calls that name a file; the harness wraps open and rename.
extern "C" int __real_renameat2(int fromDirectory, const char* from, int toDirectory,
                                const char* to, unsigned flags);
extern "C" int __real_link(const char* from, const char* to);
extern "C" int __real_unlink(const char* name);

extern "C" int __wrap_renameat2(int fromDirectory, const char* from, int toDirectory,
                                const char* to, unsigned flags) {
    if (SessionRunning()) {
        if (fromDirectory != AT_FDCWD || toDirectory != AT_FDCWD) {
            Fail("renameat2 moves a file relative to another directory than the working one");
        }
        CheckInWorkingDirectory("renameat2", from);
        CheckInWorkingDirectory("renameat2", to);
    }
    return __real_renameat2(fromDirectory, from, toDirectory, to, flags);
}

extern "C" int __wrap_link(const char* from, const char* to) {
    if (SessionRunning()) {
        CheckInWorkingDirectory("link", from);
        CheckInWorkingDirectory("link", to);
    }
    return __real_link(from, to);
}

extern "C" int __wrap_unlink(const char* name) {
    if (SessionRunning()) {
        CheckInWorkingDirectory("unlink", name);
    }
    return __real_unlink(name);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Settings settings;
    settings.keep = (data[0] & 0x80U) != 0;
    const auto cut = static_cast<std::uint8_t>(data[0] & 0x7FU);
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    RunSession(
        Pieces(stream, cut), settings, ClientKeeps::Answers,
        [](Connection& connection, const Settings& served) {
            ServeSession(connection, served, SessionVersion);
        },
        [&](const std::filesystem::path& directory, const std::string& answerBytes) {
            const Answers answered = ReadAnswers(answerBytes);
            const Expected expected = Model(stream, settings.keep, answered).Run();
            CheckAnswers(answered, expected.answers);
            CheckFiles(directory, expected.files);
        });
    return 0;
}
