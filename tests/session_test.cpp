/*
 * Checks the wire side of a session: the text hello and its two-byte answer, the binary frame
 * codec, the time allowed for a frame, the alignment of payloads and the feature bits. Frames
 * reach the decoder by two roads: Encoded uses the real encoder, while Raw joins bytes with no
 * checks, so that it can also build frames the encoder refuses. Decode then feeds such a stream
 * whole or in pieces and keeps each frame as bytes encoded again, which tests compare with
 * EachEncoded. Data and Sealed frames only view their bytes, so the strings behind them have to
 * outlive the frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lockstep/protocol.h"
#include "session/aligned_payload.h"
#include "session/frames.h"

namespace {

using namespace std::string_literals;

// 2^63 - 1, the top of the range for sizes and offsets: one more, 1ULL << 63, is a BadField on the
// wire.
constexpr std::int64_t LargestSize = std::numeric_limits<std::int64_t>::max();

// value as count bytes in network byte order.
std::string BigEndian(std::uint64_t value, int count) {
    std::string bytes;
    // Highest byte first: 0x0102 in 2 bytes shifts by 8 for 01, then by 0 for 02. Bytes above
    // count are dropped, and count may be at most 8, since a shift of 64 or more is undefined.
    for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return bytes;
}

// A frame by hand: the type byte, the payload's length in four bytes, then the payload.
// Raw(FrameType::End, "x") gives 08 00 00 00 01 and 'x', which AppendFrame could not be made to
// write because End has no payload to set.
std::string Raw(FrameType type, std::string_view payload) {
    // The char is added to a std::string, so it is joined on as one byte and not summed as a
    // number.
    return static_cast<char>(type) + BigEndian(payload.size(), 4) + std::string(payload);
}

std::string Encoded(const Frame& frame) {
    std::string out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. After a failure the caller therefore goes on with whatever out holds.
    EXPECT_TRUE(AppendFrame(out, frame)) << "type " << static_cast<int>(TypeOf(frame));
    return out;
}

// Joins the frames with nothing between them, as they follow each other in a stream; the length in
// each header is all that separates them.
std::string Encoded(const std::vector<Frame>& frames) {
    std::string out;
    for (const Frame& frame : frames) {
        out += Encoded(frame);
    }
    return out;
}

// What a decoder made of a stream fed in pieces of piece bytes (all at once for 0): each frame
// encoded again as it came, since a Data frame's bytes last only until the next feed.
struct Decoding {
    std::vector<std::string> frames;
    // The first error met; Decode feeds nothing more after it.
    FrameError error = FrameError::None;
    // Whether the stream ended with a frame begun but not finished.
    bool midFrame = false;
};

Decoding Decode(std::string_view stream, std::size_t piece = 0) {
    if (piece == 0) {
        // Longer than the stream, so the first pass of the loop takes all of it.
        piece = stream.size() + 1;
    }
    FrameDecoder decoder;
    Decoding decoding;
    for (std::size_t at = 0; at < stream.size() && decoding.error == FrameError::None;
         at += piece) {
        // substr shortens the last piece when fewer than piece bytes are left.
        std::string_view rest = stream.substr(at, piece);
        // Feed moves rest past what it took and returns at most one frame, so a piece holding
        // several frames needs several calls. A frame whose last byte ends the piece has to come
        // out of that same call, even one with no payload, because there is no further call with
        // empty input.
        while (!rest.empty()) {
            FrameDecoder::Result result = decoder.Feed(rest);
            if (result.frame) {
                decoding.frames.push_back(Encoded(*result.frame));
            }
            if (result.error != FrameError::None) {
                decoding.error = result.error;
                // Leaves only the inner loop; the outer one stops by its own test of
                // decoding.error.
                break;
            }
        }
    }
    // Read once feeding has ended, as between pieces a frame is often unfinished without anything
    // being wrong.
    decoding.midFrame = decoder.MidFrame();
    return decoding;
}

// The expected value for Decoding::frames: one string for each frame, where Encoded of the same
// vector would join them and hide where one ends.
std::vector<std::string> EachEncoded(const std::vector<Frame>& frames) {
    std::vector<std::string> encoded;
    for (const Frame& frame : frames) {
        encoded.push_back(Encoded(frame));
    }
    return encoded;
}

// Sixteen different bytes, F0 to FF, so a hash copied in the wrong order or cut short does not
// compare equal. All have the high bit set, which also shows a byte widened with its sign.
Hash128 SomeHash() {
    Hash128 hash{};
    for (std::size_t at = 0; at < hash.size(); ++at) {
        hash[at] = static_cast<std::uint8_t>(0xF0 + at);
    }
    return hash;
}

// Static and returned by reference, so that a Data frame made from it in EveryType still views
// live bytes after that function has returned.
const std::string& FullData() {
    static const std::string bytes(DataLimit, 'd');
    return bytes;
}

// Static for the same reason as FullData: both Sealed frames in EveryType view this one string,
// the shorter through a substr.
const std::string& FullSealed() {
    static const std::string bytes(SealedLimit, 's');
    return bytes;
}

// Frames of every type, at the edges of their fields.
std::vector<Frame> EveryType() {
    // Absent and zero stand side by side, as in FileEnd with no size, with 0 and with LargestSize,
    // so a codec that turned one into the other would fail. Views here may point only at literals
    // or at the two static strings, never at a temporary.
    return {
        Hello{1, 0},
        Hello{65535, 0xFFFFFFFF},
        Welcome{1, Feature::Folders | Feature::SharedSecret},
        FileHeader{"report.txt", 2500, std::nullopt},
        // Standard input, and a time before 1970.
        FileHeader{"dir.tar", std::nullopt, -1},
        FileHeader{std::string(NameLimit, 'n'), LargestSize, 1700000000123456789},
        // The codec carries any name; the server's rules refuse an unusable one.
        FileHeader{"", 0, 0},
        Data{"x"},
        Data{FullData()},
        FileEnd{SomeHash(), std::nullopt},
        FileEnd{SomeHash(), 0},
        FileEnd{SomeHash(), LargestSize},
        FileResult{FileStatus::Stored, "report-1.txt", ""},
        FileResult{FileStatus::UnusableName, "", "no name to store"},
        FileResult{FileStatus::UnusableSize, "", "negative"},
        FileResult{FileStatus::CannotCreate, "", "Permission denied"},
        FileResult{FileStatus::NoRoom, "", "No space left on device"},
        FileResult{FileStatus::WriteFailed, "", "Input/output error"},
        FileResult{FileStatus::HashMismatch, std::string(NameLimit, 'n'),
                   std::string(ReasonLimit, 'r')},
        FileResult{FileStatus::Refused, "", "not allowed"},
        FileResult{FileStatus::Abandoned, "", "could not be read"},
        FileResult{FileStatus::Unchanged, "photos/a.jpg", ""},
        Place{1},
        Place{0xFFFFFFFF},
        End{},
        Bye{},
        Abandon{},
        Refusal{""},
        Refusal{std::string(ReasonLimit, 'r')},
        Propose{EntryKind::Directory, "photos", 0, std::nullopt, 0, std::nullopt},
        Propose{EntryKind::File, "photos/2024/a.jpg", 0, -5, 0755, std::nullopt},
        Propose{EntryKind::File, std::string(NameLimit, 'p'), LargestSize, 1700000000123456789,
                0777, SomeHash()},
        // Standard input: no size, no time.
        Propose{EntryKind::File, "stdin.bin", std::nullopt, std::nullopt, 0, std::nullopt},
        Offer{OfferKind::Send, FileStatus::Stored, 0, {}, ""},
        Offer{OfferKind::Send, FileStatus::Stored, LargestSize, SomeHash(), ""},
        Offer{OfferKind::Have, FileStatus::Stored, 0, {}, ""},
        Offer{OfferKind::Refuse, FileStatus::UnusableName, 0, {}, std::string(ReasonLimit, 'r')},
        Restart{},
        Handshake{std::string(HandshakeLeast, 'h')},
        Handshake{std::string(HandshakeLimit, 'h')},
        Sealed{std::string_view(FullSealed()).substr(0, SealTagSize + 1)},
        Sealed{FullSealed()},
    };
}

// The hello goes out before it is known which kind of server listens, so it must read back as its
// version and yet mean nothing to the lockstep command parser.
TEST(Hello, IsACommandWordNoLockstepServerActsOn) {
    EXPECT_EQ(HelloText(SessionVersion), "FerryHello/1");
    // One digit, the step from one digit to two, and 65535, the greatest version that a frame's
    // two-byte field can hold.
    for (int version : {1, 9, 10, 65535}) {
        const std::string hello = HelloText(version);
        EXPECT_EQ(ParseHello(hello), version) << hello;
        // Taken whole in one receive, never waited on as the start of a command word.
        EXPECT_LE(hello.size(), 31U) << hello;
        EXPECT_FALSE(IsCommandWord(hello)) << hello;
        EXPECT_FALSE(IsPartOfCommand(hello)) << hello;
        for (char c : hello) {
            // Printable ASCII without the space, so no blank, line end or zero byte can be in it.
            // A char with its high bit set fails too: it is negative where char is signed and
            // above 0x7E where it is not.
            EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << hello;
        }
    }
}

// Each version has one spelling. "01" and "+1" have the value 1 but are refused, as are a blank on
// either side of the number, a prefix in lower case and a number above 65535.
TEST(Hello, AnythingButTheExactTextIsNoHello) {
    const std::string_view texts[] = {
        "",
        "FerryHello/",
        "FerryHello/0",
        "FerryHello/01",
        "FerryHello/+1",
        "FerryHello/-1",
        "FerryHello/ 1",
        "FerryHello/1 ",
        "FerryHello/1\n",
        "FerryHello/1x",
        "FerryHello/65536",
        "FerryHello/99999",
        "FerryHello/123456",
        "FerryHello1",
        "ferryhello/1",
        "FileSend",
        "EndConnection",
    };
    for (std::string_view text : texts) {
        EXPECT_EQ(ParseHello(text), std::nullopt) << '"' << text << '"';
    }
    // The s suffix keeps the zero byte, making 13 bytes. Passed as a plain literal the text would
    // end at the zero and read as version 1.
    EXPECT_EQ(ParseHello("FerryHello/1\0"s), std::nullopt);
}

// An answer counts only when both its bytes match exactly. Other case, a single byte, nothing at
// all or a third byte after "OK" is Unusable, so neither protocol is chosen by a near match.
TEST(Hello, TheTwoByteAnswerTellsTheServerApart) {
    struct Case {
        std::string_view answer;
        HelloAnswer meaning;
    };
    const Case cases[] = {
        {"OK", HelloAnswer::Lockstep}, {"XS", HelloAnswer::Extended},
        {"ok", HelloAnswer::Unusable}, {"xs", HelloAnswer::Unusable},
        {"XX", HelloAnswer::Unusable}, {"O", HelloAnswer::Unusable},
        {"", HelloAnswer::Unusable},   {"OKX", HelloAnswer::Unusable},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadHelloAnswer(c.answer), c.meaning) << '"' << c.answer << '"';
    }
    // As long as "OK", so the reader can wait for two bytes without knowing which answer is
    // coming.
    EXPECT_EQ(ExtendedAnswer.size(), 2U);
}

// The whole round trip for one frame at a time, with a new decoder for each so that nothing
// carries over from the one before.
TEST(Frames, EveryTypeComesBackAsItWasSent) {
    for (const Frame& frame : EveryType()) {
        const std::string bytes = Encoded(frame);
        std::string_view input = bytes;
        FrameDecoder decoder;
        FrameDecoder::Result result = decoder.Feed(input);
        ASSERT_EQ(result.error, FrameError::None) << "type " << static_cast<int>(TypeOf(frame));
        // Fatal, because the next line dereferences the frame.
        ASSERT_TRUE(result.frame) << "type " << static_cast<int>(TypeOf(frame));
        // Compared while bytes and decoder are both alive and before another Feed, since a Data
        // frame's view lasts no longer than that.
        EXPECT_EQ(*result.frame, frame) << "type " << static_cast<int>(TypeOf(frame));
        EXPECT_TRUE(input.empty());
        EXPECT_FALSE(decoder.MidFrame());
    }
}

// The bytes themselves: what a peer of another build or version reads.
TEST(Frames, LayOutTheirFieldsInNetworkByteOrder) {
    struct Case {
        Frame frame;
        std::string bytes;
    };
    Hash128 counting{};
    // 00 to 0F in order, so a hash written backwards or shifted shows in the expected bytes.
    for (std::size_t at = 0; at < counting.size(); ++at) {
        counting[at] = static_cast<std::uint8_t>(at);
    }
    const std::string countingText(counting.begin(), counting.end());
    // Hello{1, 5} is type 01, length 6, version 00 01, features 00 00 00 05. An absent size is
    // eight FF bytes, an absent time is 80 and seven zeros. A Propose has 36 bytes before its
    // path: kind 1, size 8, time 8, permissions 2, flag 1, hash 16, so "a/b" makes 39, or 0x27;
    // without a hash its 16 bytes stay as zeros and the path keeps its place. Literals are split
    // before "c" and "a" because a hex escape would swallow those letters as digits.
    const Case cases[] = {
        {Hello{1, 5}, "\x01\0\0\0\x06\0\x01\0\0\0\x05"s},
        {Welcome{0x0102, 0x03040506}, "\x02\0\0\0\x06\x01\x02\x03\x04\x05\x06"s},
        {FileHeader{"ab", 0x0102030405060708, std::nullopt},
         "\x03\0\0\0\x12\x01\x02\x03\x04\x05\x06\x07\x08\x80\0\0\0\0\0\0\0ab"s},
        {FileHeader{"c", std::nullopt, 1},
         "\x03\0\0\0\x11\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0\0\0\0\0\0\0\x01"
         "c"s},
        {Data{"hi"}, "\x04\0\0\0\x02hi"s},
        {FileEnd{counting, std::nullopt}, "\x05\0\0\0\x10"s + countingText},
        {FileEnd{counting, 0x0A0B}, "\x05\0\0\0\x18"s + countingText + "\0\0\0\0\0\0\x0A\x0B"s},
        {FileResult{FileStatus::NoRoom, "a", "full"},
         "\x06\0\0\0\x08\x04\0\x01"
         "afull"s},
        {Place{0x01020304}, "\x07\0\0\0\x04\x01\x02\x03\x04"s},
        {End{}, "\x08\0\0\0\0"s},
        {Bye{}, "\x09\0\0\0\0"s},
        {Abandon{}, "\x0A\0\0\0\0"s},
        {Refusal{"no"}, "\x0B\0\0\0\x02no"s},
        {Propose{EntryKind::File, "a/b", 0x0102, 0x0304, 0755, counting},
         "\x0C\0\0\0\x27\0\0\0\0\0\0\0\x01\x02\0\0\0\0\0\0\x03\x04\x01\xED\x01"s + countingText +
             "a/b"},
        {Propose{EntryKind::Directory, "d", 0, std::nullopt, 0, std::nullopt},
         "\x0C\0\0\0\x25\x01\0\0\0\0\0\0\0\0\x80\0\0\0\0\0\0\0\0\0\0"s + std::string(16, '\0') +
             "d"},
        {Offer{OfferKind::Send, FileStatus::Stored, 0x0A0B, counting, ""},
         "\x0D\0\0\0\x1A\0\0\0\0\0\0\0\0\x0A\x0B"s + countingText},
        {Offer{OfferKind::Refuse, FileStatus::CannotCreate, 0, {}, "no"},
         "\x0D\0\0\0\x1C\x02\x03\0\0\0\0\0\0\0\0"s + std::string(16, '\0') + "no"},
        {Restart{}, "\x0E\0\0\0\0"s},
    };
    for (const Case& c : cases) {
        // Tests the encoder against written bytes. A round trip alone would still pass if encoder
        // and decoder shared the same wrong order.
        EXPECT_EQ(Encoded(c.frame), c.bytes) << "type " << static_cast<int>(TypeOf(c.frame));
    }
}

// A frame's time from its first byte: the idle limit, and a second more for every 64 KiB of it.
TEST(FrameTimeLimit, IsTheIdleLimitAndASecondPer64KiB) {
    struct Case {
        std::chrono::milliseconds idle;
        std::size_t bytes;
        std::chrono::milliseconds limit;
    };
    using std::chrono::milliseconds;
    // Only whole steps of 64 KiB count. A header of 5 bytes adds nothing; with 1 MiB of data there
    // are 16 steps and 5 bytes over, so 4 s becomes 20 s. A full Sealed frame has 17 steps and 21
    // bytes over, so 60 s becomes 77 s.
    const Case cases[] = {
        {milliseconds(4000), FrameHeaderSize, milliseconds(4000)},
        {milliseconds(4000), 64 * 1024, milliseconds(5000)},
        {milliseconds(4000), FrameHeaderSize + DataLimit, milliseconds(20000)},
        {milliseconds(60000), FrameHeaderSize + SealedLimit, milliseconds(77000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FrameTimeLimit(c.idle, c.bytes), c.limit) << c.bytes;
    }
}

// Each type's greatest payload is taken; one byte more is refused from the header alone, before a
// byte of the payload is asked for. So is one byte less than the least.
TEST(Frames, EachTypesLengthIsBoundedBeforeItsPayloadIsRead) {
    struct Case {
        FrameType type;
        // Has to be valid in its fields as well as in its length, since it is decoded in full.
        std::string greatest;
        // The shortest length the type allows; 0 means there is nothing shorter to try.
        std::uint32_t least;
    };
    // Lengths are plain numbers and not NameLimit, DataLimit and the like, so that changing one of
    // those constants fails here. For FileResult the most is 1 + 2 + 4096 + 200 bytes. The Offer
    // is a refusal with status 1, because a refusal with status 0 would fail as a field before its
    // length was tested.
    const Case cases[] = {
        // Of a later version, which may append fields.
        {FrameType::Hello, BigEndian(2, 2) + BigEndian(0, 4) + std::string(250, '\0'), 6},
        {FrameType::Welcome, BigEndian(2, 2) + BigEndian(0, 4) + std::string(250, '\0'), 6},
        {FrameType::FileHeader, BigEndian(0, 8) + BigEndian(0, 8) + std::string(4096, 'n'), 16},
        {FrameType::Data, std::string(1024 * 1024, 'd'), 1},
        {FrameType::FileEnd, std::string(16, '\0') + BigEndian(7, 8), 16},
        {FrameType::FileResult,
         "\0"s + BigEndian(4096, 2) + std::string(4096, 'n') + std::string(200, 'r'), 3},
        {FrameType::Place, BigEndian(1, 4), 4},
        {FrameType::End, "", 0},
        {FrameType::Bye, "", 0},
        {FrameType::Abandon, "", 0},
        {FrameType::Refusal, std::string(200, 'r'), 0},
        {FrameType::Propose, std::string(36, '\0') + std::string(4096, 'p'), 37},
        {FrameType::Offer, "\x02\x01"s + std::string(24, '\0') + std::string(200, 'r'), 26},
        {FrameType::Restart, "", 0},
        {FrameType::Handshake, std::string(1024, 'h'), 48},
        // A whole Data frame, what goes with it, and the tag.
        {FrameType::Sealed, std::string(1024 * 1024 + 64 * 1024 + 16, 's'), 17},
    };
    for (const Case& c : cases) {
        const int type = static_cast<int>(c.type);
        const Decoding greatest = Decode(Raw(c.type, c.greatest));
        EXPECT_EQ(greatest.error, FrameError::None) << "type " << type;
        EXPECT_EQ(greatest.frames.size(), 1U) << "type " << type;

        const std::string longer = Raw(c.type, c.greatest + "x");
        // Only the header is fed, though longer holds the payload too: the error can come from
        // nothing but the declared length.
        std::string_view header = std::string_view(longer).substr(0, FrameHeaderSize);
        FrameDecoder decoder;
        EXPECT_EQ(decoder.Feed(header).error, FrameError::TooLong) << "type " << type;
        EXPECT_TRUE(header.empty()) << "type " << type;

        // Also keeps c.least - 1 from wrapping round, as it is unsigned.
        if (c.least > 0) {
            const std::string shorter = Raw(c.type, std::string(c.least - 1, '\0'));
            std::string_view input = shorter;
            FrameDecoder another;
            EXPECT_EQ(another.Feed(input).error, FrameError::WrongLength) << "type " << type;
            // The header was taken and the payload left where it was.
            EXPECT_EQ(input.size(), c.least - 1) << "type " << type;
        }
    }
}

TEST(Frames, AnUnknownTypeIsRefusedAtItsFirstByteAndEndsTheStream) {
    for (int type : {0, 17, 0x7F, 0xFF}) {
        // A complete End follows the bad header, so a decoder that skipped the header and found
        // its place again would have a frame to give.
        const std::string bytes = static_cast<char>(type) + "\0\0\0\0"s + Encoded(End{});
        std::string_view input = bytes;
        FrameDecoder decoder;
        EXPECT_EQ(decoder.Feed(input).error, FrameError::UnknownType) << "type " << type;
        // One byte is gone, the type itself; the length after it is not read.
        EXPECT_EQ(input.size(), bytes.size() - 1) << "type " << type;
        // Refused for good: nothing after it is taken.
        const FrameDecoder::Result again = decoder.Feed(input);
        EXPECT_EQ(again.error, FrameError::UnknownType) << "type " << type;
        EXPECT_FALSE(again.frame) << "type " << type;
        EXPECT_EQ(input.size(), bytes.size() - 1) << "type " << type;
    }
}

// Malformed frames on the receiving side; what the encoder refuses to send is tested apart, in
// AFrameThatAPeerWouldRefuseIsNotEncoded.
TEST(Frames, AFieldOutOfItsRangeIsRefused) {
    struct Case {
        const char* what;
        std::string frame;
        FrameError error;
    };
    const std::string hash(16, '\x11');
    // The expected error tells which check catches the frame. TooLong is a length above the type's
    // greatest, as 5 bytes for Place. WrongLength is one below the least or between two allowed:
    // FileEnd takes 16 or 24 bytes, never 20. BadField is a length that passes with a value that
    // does not: a stored name of 4097 bytes makes a payload of 4100, under FileResult's 4299, so
    // only the name's own limit stops it. In Propose the permissions start at byte 17, the flag at
    // 19 and the hash at 20.
    const Case cases[] = {
        {"version 0", Raw(FrameType::Hello, BigEndian(0, 2) + BigEndian(0, 4)),
         FrameError::BadField},
        {"welcome version 0", Raw(FrameType::Welcome, BigEndian(0, 6)), FrameError::BadField},
        // Version 1 appends nothing.
        {"hello 1 with a byte more", Raw(FrameType::Hello, BigEndian(1, 2) + BigEndian(0, 4) + "x"),
         FrameError::BadField},
        {"welcome 1 with 250 bytes more",
         Raw(FrameType::Welcome, BigEndian(1, 2) + BigEndian(0, 4) + std::string(250, '\0')),
         FrameError::BadField},
        {"size beyond 2^63 - 1",
         Raw(FrameType::FileHeader, BigEndian(1ULL << 63, 8) + BigEndian(0, 8) + "a"),
         FrameError::BadField},
        {"end size unknown", Raw(FrameType::FileEnd, hash + BigEndian(0xFFFFFFFFFFFFFFFF, 8)),
         FrameError::BadField},
        {"end size beyond 2^63 - 1", Raw(FrameType::FileEnd, hash + BigEndian(1ULL << 63, 8)),
         FrameError::BadField},
        {"end of 20 bytes", Raw(FrameType::FileEnd, hash + "abcd"), FrameError::WrongLength},
        {"status 10", Raw(FrameType::FileResult, "\x0A"s + BigEndian(0, 2)), FrameError::BadField},
        {"status 255", Raw(FrameType::FileResult, "\xFF"s + BigEndian(0, 2)), FrameError::BadField},
        {"stored name past the frame", Raw(FrameType::FileResult, "\0"s + BigEndian(2, 2) + "a"),
         FrameError::BadField},
        {"stored name of 4097 bytes",
         Raw(FrameType::FileResult, "\0"s + BigEndian(4097, 2) + std::string(4097, 'n')),
         FrameError::BadField},
        {"reason of 201 bytes",
         Raw(FrameType::FileResult, "\0"s + BigEndian(0, 2) + std::string(201, 'r')),
         FrameError::BadField},
        {"empty data", Raw(FrameType::Data, ""), FrameError::WrongLength},
        {"end with a payload", Raw(FrameType::End, "x"), FrameError::TooLong},
        {"place of 5 bytes", Raw(FrameType::Place, "12345"), FrameError::TooLong},
        {"entry kind 2", Raw(FrameType::Propose, "\x02"s + std::string(35, '\0') + "a"),
         FrameError::BadField},
        {"directory with a size",
         Raw(FrameType::Propose, "\x01"s + BigEndian(1, 8) + std::string(27, '\0') + "a"),
         FrameError::BadField},
        {"directory with a hash",
         Raw(FrameType::Propose, "\x01"s + std::string(18, '\0') + "\x01"s + hash + "a"),
         FrameError::BadField},
        {"hash without a size",
         Raw(FrameType::Propose,
             "\0"s + BigEndian(~0ULL, 8) + std::string(10, '\0') + "\x01"s + hash + "a"),
         FrameError::BadField},
        {"permissions beyond 0777",
         Raw(FrameType::Propose,
             std::string(17, '\0') + BigEndian(01000, 2) + std::string(17, '\0') + "a"),
         FrameError::BadField},
        {"unknown flag",
         Raw(FrameType::Propose, std::string(19, '\0') + "\x02"s + std::string(16, '\0') + "a"),
         FrameError::BadField},
        {"offer kind 3", Raw(FrameType::Offer, "\x03"s + std::string(25, '\0')),
         FrameError::BadField},
        {"refusal without a status", Raw(FrameType::Offer, "\x02"s + std::string(25, '\0')),
         FrameError::BadField},
        {"status on a send", Raw(FrameType::Offer, "\0\x01"s + std::string(24, '\0')),
         FrameError::BadField},
        {"offset on a have",
         Raw(FrameType::Offer, "\x01\0"s + BigEndian(1, 8) + std::string(16, '\0')),
         FrameError::BadField},
        {"offset beyond 2^63 - 1",
         Raw(FrameType::Offer, "\0\0"s + BigEndian(1ULL << 63, 8) + std::string(16, '\0')),
         FrameError::BadField},
        {"restart with a payload", Raw(FrameType::Restart, "x"), FrameError::TooLong},
    };
    for (const Case& c : cases) {
        // Whole, then byte by byte: the error may not depend on how the bytes arrive.
        for (std::size_t piece : {0, 1}) {
            // The Bye would turn up in decoding.frames if the bad frame were passed over in
            // silence.
            const Decoding decoding = Decode(c.frame + Encoded(Bye{}), piece);
            EXPECT_EQ(decoding.error, c.error) << c.what << ", pieces of " << piece;
            EXPECT_TRUE(decoding.frames.empty()) << c.what << ", pieces of " << piece;
        }
    }
    // A later version's longer Hello is read for what this one knows.
    const Decoding later = Decode(
        Raw(FrameType::Hello, BigEndian(2, 2) + BigEndian(Feature::Resume, 4) + "more fields"));
    // The version stays 2 and is not lowered to 1, while the 11 bytes of "more fields" are
    // dropped, so the frame encodes again with a payload of 6.
    EXPECT_EQ(later.frames, EachEncoded({Hello{2, Feature::Resume}}));
}

// A relay may split the stream anywhere and join what it splits: every way of feeding it gives
// the same frames, and a stream cut off gives those before the cut and says it was cut.
TEST(Frames, PiecesOfAnySizeGiveTheSameFrames) {
    // Both Data frames view this string, in parts of 1000 and 2000 bytes, so it has to live as
    // long as frames does.
    const std::string fileBytes(3000, 'f');
    const std::vector<Frame> frames = {
        Hello{1, 0},
        FileHeader{"a.bin", 3000, std::nullopt},
        Data{std::string_view(fileBytes).substr(0, 1000)},
        Data{std::string_view(fileBytes).substr(1000)},
        FileEnd{SomeHash(), std::nullopt},
        FileHeader{"empty", 0, 5},
        FileEnd{SomeHash(), std::nullopt},
        FileResult{FileStatus::Stored, "a.bin", ""},
        Place{3},
        End{},
        Bye{},
    };
    const std::string stream = Encoded(frames);
    const std::vector<std::string> expected = EachEncoded(frames);
    // Cut inside a header, inside a payload, and just after a header.
    const std::size_t headerCut = Encoded(frames[0]).size() + 2;
    // Hello takes 11 bytes and this FileHeader 26, so the first Data frame starts at 37. The cuts
    // fall at 13, two bytes into the second header; at 737, in the first payload; and at 42, with
    // that Data's header complete and none of its payload there.
    const std::size_t payloadCut = Encoded({frames[0], frames[1]}).size() + 700;
    const std::size_t emptyPayloadCut = Encoded({frames[0], frames[1]}).size() + FrameHeaderSize;
    const std::string unknown = "\x42\0\0\0\0"s;

    // Pieces of 1 and 2 split every 5-byte header, 7 shifts against the frames as it goes, and 0
    // gives the stream in one go.
    for (std::size_t piece : {1, 2, 7, 0}) {
        const Decoding whole = Decode(stream, piece);
        EXPECT_EQ(whole.frames, expected) << "pieces of " << piece;
        EXPECT_EQ(whole.error, FrameError::None) << "pieces of " << piece;
        EXPECT_FALSE(whole.midFrame) << "pieces of " << piece;

        for (std::size_t cut : {headerCut, payloadCut, emptyPayloadCut}) {
            const Decoding cutOff = Decode(std::string_view(stream).substr(0, cut), piece);
            // Only Hello is whole before headerCut; Hello and FileHeader are before the other two.
            const std::size_t before = cut == headerCut ? 1 : 2;
            EXPECT_EQ(cutOff.frames,
                      std::vector<std::string>(expected.begin(), expected.begin() + before))
                << "cut at " << cut << ", pieces of " << piece;
            // Holds at emptyPayloadCut too: a header that promises a payload leaves the frame open
            // even though no byte of the payload has come.
            EXPECT_TRUE(cutOff.midFrame) << "cut at " << cut << ", pieces of " << piece;
            // The decoder cannot tell a cut from a pause, so a cut is no error of its own; the
            // caller has to ask MidFrame when the stream ends.
            EXPECT_EQ(cutOff.error, FrameError::None)
                << "cut at " << cut << ", pieces of " << piece;
        }

        // Joined to what follows a bad frame: everything before it, then its error, nothing after.
        const Decoding joined = Decode(stream + unknown + stream, piece);
        EXPECT_EQ(joined.frames, expected) << "pieces of " << piece;
        EXPECT_EQ(joined.error, FrameError::UnknownType) << "pieces of " << piece;
    }
}

// The sending half of the field rules: a bad frame is stopped here and does not cost the
// connection at the peer.
TEST(Frames, AFrameThatAPeerWouldRefuseIsNotEncoded) {
    struct Case {
        const char* what;
        Frame frame;
    };
    // Has a name because Data only views it: a temporary in the table would be gone before the
    // loop reads it.
    const std::string tooMuchData(DataLimit + 1, 'd');
    // Some values would change their meaning on the wire. A size of -1 has the eight FF bytes of
    // an unknown size, the least 64-bit time has the bytes of no time, and version 65536 cut to
    // two bytes would be 0.
    const Case cases[] = {
        {"version 0", Hello{0, 0}},
        {"version 65536", Welcome{65536, 0}},
        {"negative version", Hello{-1, 0}},
        {"name of 4097 bytes", FileHeader{std::string(NameLimit + 1, 'n'), 1, std::nullopt}},
        {"negative size", FileHeader{"a", -1, std::nullopt}},
        {"the time that means none", FileHeader{"a", 1, std::numeric_limits<std::int64_t>::min()}},
        {"negative end size", FileEnd{SomeHash(), -1}},
        {"empty data", Data{""}},
        {"data beyond 1 MiB", Data{tooMuchData}},
        {"stored name of 4097 bytes",
         FileResult{FileStatus::Stored, std::string(NameLimit + 1, 'n'), ""}},
        {"reason of 201 bytes",
         FileResult{FileStatus::Refused, "", std::string(ReasonLimit + 1, 'r')}},
        {"status 10", FileResult{static_cast<FileStatus>(10), "", ""}},
        {"refusal of 201 bytes", Refusal{std::string(ReasonLimit + 1, 'r')}},
        {"empty path", Propose{EntryKind::File, "", 1, 1, 0, std::nullopt}},
        {"path of 4097 bytes",
         Propose{EntryKind::File, std::string(NameLimit + 1, 'p'), 1, 1, 0, std::nullopt}},
        {"directory with a size", Propose{EntryKind::Directory, "d", 1, 1, 0, std::nullopt}},
        {"permissions beyond 0777", Propose{EntryKind::File, "a", 1, 1, 01000, std::nullopt}},
        {"hash of standard input",
         Propose{EntryKind::File, "a", std::nullopt, std::nullopt, 0, SomeHash()}},
        {"refusal without a status", Offer{OfferKind::Refuse, FileStatus::Stored, 0, {}, ""}},
        {"offset on a have", Offer{OfferKind::Have, FileStatus::Stored, 1, {}, ""}},
        {"negative offset", Offer{OfferKind::Send, FileStatus::Stored, -1, {}, ""}},
    };
    for (const Case& c : cases) {
        // Starts with text in it, so that a header written before the refusal would show. A
        // refused frame must leave out as it was, since frames sent earlier may still be waiting
        // in it.
        std::string out = "before";
        EXPECT_FALSE(AppendFrame(out, c.frame)) << c.what;
        EXPECT_EQ(out, "before") << c.what;
    }
}

TEST(Frames, ADataHeaderWrittenAloneFramesThePayloadAfterIt) {
    std::string out;
    // Writes 04 00 00 00 03 with the length taken on the caller's word: exactly that many bytes
    // have to follow, or the peer reads the next header from the wrong place.
    AppendFrameHeader(out, FrameType::Data, 3);
    out += "abc";
    EXPECT_EQ(out, Encoded(Data{"abc"}));
}

// Every start it gives puts the payload on the boundary, whatever the buffer's address, the bytes
// before and the header; a payload already there moves nothing.
TEST(AlignedStart, PutsThePayloadOnTheBoundaryFromAnyBufferStart) {
    for (const std::size_t alignment : {std::size_t{64}, PayloadAlignment}) {
        // On a boundary, 16 bytes past one, one byte below one, and one byte past one for either
        // alignment.
        for (const std::uintptr_t address :
             {std::uintptr_t{0x10000}, std::uintptr_t{0x10010}, std::uintptr_t{0x10fff},
              std::uintptr_t{0x10001} + alignment}) {
            for (const std::size_t before : {0, 1, 30, 4091, 16 * 1024 + 7}) {
                for (const std::size_t headerSize : {0, 1, 5, 16}) {
                    const std::size_t start = AlignedStart(address, before, headerSize, alignment);
                    // Together with the next check this allows a single answer, the least padding.
                    // With alignment 64, address 0x10010, 1 byte before and a header of 5, the
                    // payload would fall at 16 + 1 + 5 = 22 past a boundary, so start must be 42.
                    // A sum already on the boundary has to give 0 and not the alignment itself.
                    EXPECT_LT(start, alignment) << address << " " << before << " " << headerSize;
                    EXPECT_EQ((address + start + before + headerSize) % alignment, 0U)
                        << address << " " << before << " " << headerSize;
                }
            }
        }
    }
    // Alignment left out means PayloadAlignment. The buffer is on a boundary here, so the header
    // has to end at the next one.
    EXPECT_EQ(AlignedStart(0x20000, 0, FrameHeaderSize), PayloadAlignment - FrameHeaderSize);
    EXPECT_EQ(AlignedStart(0x20000 - FrameHeaderSize, 0, FrameHeaderSize), 0U);
}

// A large payload that comes in pieces lands on a page boundary, and what a channel receives
// straight into its room, between pieces fed, gives the frame that feeding it all gives.
TEST(Frames, APayloadInPiecesLandsAlignedWhetherFedOrReceivedInPlace) {
    std::string bytes(300 * 1024, 'p');
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Steps of 7 go through all 256 byte values before repeating, so a payload put together a
        // few bytes out of place does not compare equal.
        bytes[at] = static_cast<char>(at * 7);
    }
    const std::string frame = Encoded(Data{bytes});
    // Nothing in place, a single byte, and all that is left. In the last case rest is empty, and
    // Feed has to give the finished frame without taking a byte.
    for (const std::size_t inPlace : {std::size_t{0}, std::size_t{1}, bytes.size() - 100}) {
        FrameDecoder decoder;
        // The header and 100 bytes of payload, enough for the decoder to know the length and have
        // room for the rest.
        std::string_view first = std::string_view(frame).substr(0, FrameHeaderSize + 100);
        EXPECT_FALSE(decoder.Feed(first).frame);
        // Fatal, because the copy below writes into PayloadRoom on the strength of this count.
        ASSERT_EQ(decoder.PayloadLeft(), bytes.size() - 100);
        std::copy_n(frame.data() + FrameHeaderSize + 100, inPlace, decoder.PayloadRoom());
        // Follows the copy: it tells the decoder that this many bytes are already in its room, and
        // so moves the place where the next Feed goes on.
        decoder.PayloadReceived(inPlace);
        EXPECT_EQ(decoder.PayloadLeft(), bytes.size() - 100 - inPlace);
        std::string_view rest = std::string_view(frame).substr(FrameHeaderSize + 100 + inPlace);
        FrameDecoder::Result result = decoder.Feed(rest);
        ASSERT_TRUE(result.frame) << inPlace << " in place";
        // Refers into result, and its bytes into the decoder's room, so both have to stay as they
        // are until the checks are done.
        const auto& data = std::get<Data>(*result.frame);
        EXPECT_EQ(data.bytes, bytes) << inPlace << " in place";
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data.bytes.data()) % PayloadAlignment, 0U);
        EXPECT_EQ(decoder.PayloadLeft(), 0U);
        EXPECT_FALSE(decoder.MidFrame());
    }
}

// A peer of another build reads the bits by their values, and a Hello that takes what a server
// did not offer, or what only proposals carry without them, is out of step.
TEST(Features, AreTheirBitsAndAHelloTakesOnlyWhatWasOfferedAndWhatGoesWithIt) {
    // DryRun is the bit 8, as the last byte of the features shows.
    EXPECT_EQ(Encoded(Hello{1, Feature::DryRun}), "\x01\0\0\0\x06\0\x01\0\0\0\x08"s);
    constexpr std::uint32_t Proposals = Feature::Folders | Feature::Resume;
    constexpr std::uint32_t All = Proposals | Feature::DryRun | Feature::SharedSecret;
    struct Case {
        const char* what;
        std::uint32_t offered;
        std::uint32_t taken;
        bool takes;
    };
    // Two rules: what is taken must be among what is offered, and some bits need others. Folders
    // needs Resume, and DryRun needs both, while Resume and SharedSecret may stand alone. With
    // Proposals offered, Proposals | DryRun meets the second rule and fails the first; with All
    // offered, Folders | DryRun fails only the second.
    const Case cases[] = {
        {"nothing", All, 0, true},
        {"the proposals", All, Proposals, true},
        {"a dry run with the proposals", All, Proposals | Feature::DryRun, true},
        {"everything", All, All, true},
        {"resume alone", All, Feature::Resume, true},
        {"the code alone", All, Feature::SharedSecret, true},
        {"folders without resume", All, Feature::Folders, false},
        {"a dry run alone", All, Feature::DryRun, false},
        {"a dry run with resume alone", All, Feature::Resume | Feature::DryRun, false},
        {"a dry run with folders alone", All, Feature::Folders | Feature::DryRun, false},
        {"a dry run not offered", Proposals, Proposals | Feature::DryRun, false},
        {"proposals not offered", 0, Proposals, false},
        {"a code not offered", Proposals, Feature::SharedSecret, false},
        {"a bit no version has", All, 1U << 4, false},
    };
    for (const Case& c : cases) {
        // Offered comes first, then taken; both are plain 32-bit numbers, so the compiler would
        // not notice them swapped.
        EXPECT_EQ(TakesOffered(c.offered, c.taken), c.takes) << c.what;
    }
}

}  // namespace
