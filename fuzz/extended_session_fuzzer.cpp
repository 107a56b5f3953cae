// Feeds the server's half of ferry's own session a client's side from the fuzz input, and checks
// what the session answers and leaves against what that input may store.
//
// The input's first byte sets the sessions: its top bit is --keep, its other bits cut the rest as
// the frame decoder's fuzzer does (0 whole, any other value pieces of 1 to twice that value). The
// rest is what a client sends after the server's "XS", Hello first: with features 0 the old
// FileHeader flow, with Folders and Resume the proposals, their data, Restart and End, and with
// DryRun too the proposals alone, answered as ever while the tree stays as it was. Two frame
// types that the session never has are the harness's own and never reach the server: type 0 ends
// one session and begins the next in the same directory (its payload's first byte, when there is
// one, sets --keep by its top bit and by its lowest bit makes every partial file older than it may
// wait), so that a partial file kept by a broken session can be resumed; type 255 repeats the frame
// before it (its payload a u16 count, then 0 for copies, 1 for a Propose or FileHeader with the
// copy's number after its path, 2 with the number as a directory before it), so that one input can
// propose thousands of entries, within a bound on the bytes and frames they make that keeps the
// input's memory small. A FileEnd whose hash is all zeros, or a Propose whose given hash is, is
// sent with the hash of the bytes the client holds, which a mutated input could not tell.
//
// Each session's pieces go in order into one end of a socket pair that keeps them apart, so that
// each receive of the server takes one; that end is then shut for writing. The session is served
// from the Welcome on, in the harness's scene: a working directory with links planted to the
// directory beside it, which it checks after every session. This fuzzer fails on a crash or
// sanitizer report, a session that does not end once its input is used up, any name outside its
// directory, and on answers or entries other than the input's own: the input's frames are played
// through a model of the server, which knows the whole tree under the working directory and
// decodes the frames from the same pieces as the server, as when the server stores the files that
// came whole depends on what each receive brings. It stores a file only at a path that the server's
// pure path rules accept, with all the bytes that came with their hash (with --keep the same bytes
// as the file held under the name are Unchanged), and keeps a partial file (".ferry-" and 32 hex
// digits) of exactly the bytes that came before a session broke. The server must send the same
// answers in the same order, and leave exactly the model's directories (with the times sent, once
// End has set them), files (their bytes, permissions and times) and links. The model takes the
// names from the pure rules, which are tested on their own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "fuzz/session_harness.h"
#include "fuzz/session_model.h"
#include "net/connection.h"
#include "server/session_service.h"
#include "session/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool keep = (data[0] & 0x80U) != 0;
    const auto cut = static_cast<std::uint8_t>(data[0] & 0x7FU);
    std::vector<SessionInput> sessions =
        Sessions({reinterpret_cast<const char*>(data) + 1, size - 1}, keep);
    std::size_t inputSize = 0;
    for (const SessionInput& session : sessions) {
        inputSize += session.stream.size();
    }

    Scene scene;
    Tree tree = PlantedTree();
    for (SessionInput& session : sessions) {
        if (session.agePartials) {
            AgePartials(scene, tree);
        }
        const std::vector<std::string_view> pieces = Pieces(session.stream, cut);
        {
            Tree before = tree;
            const Played client =
                PlaySession(before, session.keep, inputSize, nullptr, session.stream, pieces);
            // The server holds a directory for each path it walks down and each file it offers;
            // a session that would need more descriptors than the process may have is not played.
            if (2 * client.mostHeld + 64 > OpenFileLimit()) {
                return 0;
            }
        }
        Settings settings;
        settings.keep = session.keep;
        const std::string answerBytes =
            scene.Serve(pieces, settings, ClientKeeps::Answers,
                        [](Connection& connection, const Settings& served) {
                            (void)ServeSession(connection, served, SessionVersion);
                        });
        const Answers answered = ReadAnswers(answerBytes);
        const Answers expected =
            PlaySession(tree, session.keep, inputSize, &answered, session.stream, pieces).answers;
        CheckAnswers(answered, expected);
        CheckTree(scene.Entries(), tree);
    }
    return 0;
}
