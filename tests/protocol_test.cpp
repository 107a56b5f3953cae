#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "lockstep/chunk_plan.h"
#include "lockstep/protocol.h"
#include "rules/outcome.h"

namespace {

// Every boundary where a block, a chunk or a file ends: an error of one here splits or joins a
// chunk on the wire, which a lockstep server reads as a different message.
TEST(ChunkPlan, BlocksAndChunksEndWhereTheFileAndTheBufferSay) {
    struct Case {
        std::int64_t unsent;
        int block;
        int chunks;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {ChunkSize - 1, ChunkSize - 1, 1},
        {ChunkSize, ChunkSize, 1},
        {ChunkSize + 1, ChunkSize + 1, 2},
        {FileBufferSize - 1, FileBufferSize - 1, FileBufferSize / ChunkSize},
        {FileBufferSize, FileBufferSize, FileBufferSize / ChunkSize},
        {FileBufferSize + 1, FileBufferSize, FileBufferSize / ChunkSize},
        {std::int64_t{1} << 40, FileBufferSize, FileBufferSize / ChunkSize},
        {-5, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BlockLength(c.unsent), c.block) << "unsent " << c.unsent;
        EXPECT_EQ(ChunksIn(BlockLength(c.unsent)), c.chunks) << "unsent " << c.unsent;
    }
}

TEST(ChunkPlan, APartlyFilledBlockEndsAChunkOnlyAtAChunkBoundaryOrItsOwnEnd) {
    struct Case {
        int filled;
        int length;
        bool endsAChunk;
        int wholeChunks;
    };
    const Case cases[] = {
        {0, FileBufferSize, true, 0},
        {1, FileBufferSize, false, 0},
        {ChunkSize - 1, FileBufferSize, false, 0},
        {ChunkSize, FileBufferSize, true, 1},
        {ChunkSize + 1, FileBufferSize, false, 1},
        {FileBufferSize, FileBufferSize, true, FileBufferSize / ChunkSize},
        // The short last chunk of a file ends where its block does.
        {1500, 1500, true, 2},
        {1024, 1500, true, 1},
        {1499, 1500, false, 1},
        {7, 7, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EndsAChunk(c.filled, c.length), c.endsAChunk) << c.filled << " of " << c.length;
        EXPECT_EQ(WholeChunks(c.filled, c.length), c.wholeChunks) << c.filled << " of " << c.length;
    }
}

TEST(ChunkPlan, TheNextSendFillsTheWindowsRoomButNotPastTheBlock) {
    struct Case {
        int window;
        int inFlight;
        int unsentInBlock;
        int length;
    };
    const Case cases[] = {
        {1, 0, FileBufferSize, ChunkSize},
        {1, 1, FileBufferSize, 0},
        {4, 1, FileBufferSize, 3 * ChunkSize},
        {4, 1, 100, 100},
        {4, 4, 100, 0},
        // A window shrunk below what is in flight has no room, never a negative one.
        {2, 5, FileBufferSize, 0},
        {LargestWindow, 0, FileBufferSize, FileBufferSize},
        {3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextSendLength(c.window, c.inFlight, c.unsentInBlock), c.length)
            << "window " << c.window << ", in flight " << c.inFlight << ", unsent "
            << c.unsentInBlock;
    }
}

TEST(ChunkPlan, AnswersAccountForAChunkEachAndNeverForMoreThanTheFile) {
    struct Case {
        int counted;
        std::int64_t answered;
        std::int64_t size;
        std::int64_t newly;
    };
    const Case cases[] = {
        {1, 0, 5000, ChunkSize},
        {3, 0, 5000, 3 * ChunkSize},
        // The last chunk is short: its answer stands for what was left.
        {5, 0, 5000, 5000},
        {1, 4096, 5000, 5000 - 4096},
        {2, 4096, 5000, 5000 - 4096},
        {1, 5000, 5000, 0},
        {0, 0, 5000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NewlyAnsweredBytes(c.counted, c.answered, c.size), c.newly)
            << c.counted << " answers after " << c.answered << " of " << c.size;
    }
}

TEST(Grammar, TellsWholeCommandWordsFromTheirStartsAndFromEverythingElse) {
    struct Case {
        std::string_view text;
        bool whole;
        bool part;
    };
    const Case cases[] = {
        {"FileSend", true, false},    {"EndConnection", true, false}, {"File", false, true},
        {"F", false, true},           {"EndConnectio", false, true},  {"", false, true},
        {"FileSendX", false, false},  {"filesend", false, false},     {"FileSend\n", false, false},
        {"report.txt", false, false}, {"OK", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsCommandWord(c.text), c.whole) << '"' << c.text << '"';
        EXPECT_EQ(IsPartOfCommand(c.text), c.part) << '"' << c.text << '"';
    }
}

// The store rule: a whole file is kept only when what follows shows that both ends still agree.
TEST(Grammar, AWholeFileIsStoredOnlyBeforeACommandWordOrAnOrderlyClose) {
    struct Case {
        ExchangeOutcome received;
        std::string_view text;
        bool stored;
    };
    const Case cases[] = {
        {ExchangeOutcome::Done, "FileSend", true},
        {ExchangeOutcome::Done, "EndConnection", true},
        {ExchangeOutcome::PeerClosed, "", true},
        {ExchangeOutcome::Done, "report.txt", false},
        {ExchangeOutcome::Done, "File", false},
        {ExchangeOutcome::Done, "123", false},
        {ExchangeOutcome::TimedOut, "FileSend", false},
        {ExchangeOutcome::ConnectionFailed, "", false},
        {ExchangeOutcome::OutOfStep, "EndConnection", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConfirmsWholeFile(Outcome{c.received, 0}, c.text), c.stored)
            << '"' << c.text << '"';
    }
}

// Each outcome that ends a connection has its own words; a missing row would fall back to the
// generic line and hide why a transfer ended.
TEST(OutcomeWords, EveryFailureHasALineOnEachEndAndTheServerNamesItsOwnFailuresApart) {
    const ExchangeOutcome failures[] = {
        ExchangeOutcome::PeerClosed,   ExchangeOutcome::ConnectionFailed,
        ExchangeOutcome::TimedOut,     ExchangeOutcome::UnusableName,
        ExchangeOutcome::UnusableSize, ExchangeOutcome::CannotCreate,
        ExchangeOutcome::NoRoom,       ExchangeOutcome::WriteFailed,
        ExchangeOutcome::ReadFailed,   ExchangeOutcome::FileChanged,
        ExchangeOutcome::OutOfStep,    ExchangeOutcome::HashMismatch,
    };
    std::set<std::string> serverReasons;
    for (ExchangeOutcome failure : failures) {
        const OutcomeWords words = WordsFor(failure);
        const std::string serverLine = words.serverLine;
        const std::string clientLine = words.clientLine;
        EXPECT_FALSE(serverLine.empty());
        EXPECT_FALSE(clientLine.empty());
        EXPECT_EQ(serverLine.back(), '\n');
        EXPECT_EQ(clientLine.back(), '\n');
        serverReasons.insert(words.logReason);
    }
    // The client's read failures and changed files are the client's own; the server sees only a
    // failed connection there.
    EXPECT_EQ(serverReasons.size(), std::size(failures) - 2);
    EXPECT_STREQ(WordsFor(ExchangeOutcome::Done).serverLine, "");
    EXPECT_STREQ(WordsFor(ExchangeOutcome::NoRoom).serverLine, "Not enough disk space.\n");
    EXPECT_STREQ(WordsFor(ExchangeOutcome::FileChanged).clientLine,
                 "File changed while it was sent.\n");
}

}  // namespace

namespace {

TEST(Grammar, ACommandIsWholeOnceItCanOnlyBeItselfOrNothingHasFollowedItsStart) {
    using std::chrono::milliseconds;
    struct Case {
        std::string_view text;
        milliseconds sinceLastByte;
        bool whole;
    };
    const Case cases[] = {
        {"FileSend", milliseconds(0), true},
        {"EndConnection", milliseconds(0), true},
        {"hello", milliseconds(0), true},
        {"File", milliseconds(0), false},
        {"File", PrefixPause - milliseconds(1), false},
        {"File", PrefixPause, true},
        {"E", PrefixPause * 10, true},
        {"", PrefixPause * 10, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsWholeCommand(c.text, c.sinceLastByte), c.whole)
            << '"' << c.text << "\" after " << c.sinceLastByte.count() << " ms";
    }
}

}  // namespace

namespace {

// A start answered alone whose rest then comes means that the answer went to the whole word.
TEST(Grammar, TellsTheRestOfACommandWordFromATextOfItsOwn) {
    struct Case {
        std::string_view start;
        std::string_view text;
        bool continues;
    };
    const Case cases[] = {
        {"File", "Send", true},
        {"File", "Se", true},
        {"File", "Sendreport.txt", true},
        {"End", "Connection", true},
        {"E", "ndConnection", true},
        {"File", "FileSend", false},
        {"File", "EndConnection", false},
        {"File", "hello", false},
        {"End", "x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ContinuesCommandWord(c.start, c.text), c.continues)
            << '"' << c.start << "\" then \"" << c.text << '"';
    }
}

}  // namespace
