// The extended session that two ferry ends speak once they have found each other: framed,
// versioned and pipelined, every file's bytes checked by their hash.
//
//   client                                  server
//   "FerryHello/1" as the first command ->   "XS" at once  a lockstep server answers "OK" instead
//   then frames both ways:
//                                      <-    Place ...     while it waits in the lobby
//                                      <-    Welcome       its turn: the version and features
//   Hello (version, features it uses)  ->                  then, without waiting:
//   FileHeader, Data ..., FileEnd      ->                  back to back, file after file
//                                      <-    FileResult    one per file, in the files' order
//   End                                ->    Bye, then the server closes
//
// The hello is a command word that a lockstep server answers "OK" and ignores, so the client reads
// two bytes either way and knows without a timeout which conversation follows. The hello's version
// is the client's highest; Welcome names the one both speak, never above it, with the features the
// server offers, and Hello repeats that version with the features the client takes of them. The
// client sends Hello and its first FileHeader once Welcome has come: one wait a connection, none a
// file. A server that refuses the client (--allow) answers "XS" and Refusal instead. A frame is a
// 1-byte type, a 4-byte payload length in network byte order, then the payload; the layout of a
// frame is the same in every version, so an end reads any peer's Hello and Welcome. Integers are
// big-endian; a file's size is at most 2^63 - 1 bytes.
//
//   type            number  payload
//   Hello           1       version u16, features u32; a later version may append fields, which
//                           a frame that names version 1 never has
//   Welcome         2       version u16, features u32; the same
//   FileHeader      3       size u64 (all ones: unknown until FileEnd), modified i64
//                           (nanoseconds since 1970 UTC, the lowest value: not given), name
//                           (the rest, at most 4096 bytes of UTF-8, which the server's rules
//                           judge as they judge a lockstep name)
//   Data            4       1 to 1 MiB of the file's bytes
//   FileEnd         5       XXH3-128 of the file's bytes (16, canonical), then for an unknown
//                           size the size u64
//   FileResult      6       status u8 (FileStatus), stored name (u16 length, then at most 4096
//                           bytes), reason (the rest, at most 200 bytes)
//   Place           7       place in line u32, 1 for the next to be served
//   End             8       nothing
//   Bye             9       nothing
//   Abandon         10      nothing: the file begun is dropped, as its sender could not read it
//   Refusal         11      the reason (at most 200 bytes), after which the server closes
//   Propose         12      kind u8 (EntryKind), size u64 (all ones: unknown), modified i64,
//                           permissions u16 (0777 at most), flags u8 (1: hash given), hash (16,
//                           XXH3-128 of the whole file, zeros unless given), path (the rest, 1 to
//                           4096 bytes, components joined by "/")
//   Offer           13      kind u8 (OfferKind), status u8 (FileStatus, for a refusal), offset
//                           u64, hash (16, XXH3-128 of the offset bytes the server holds), reason
//                           (the rest, at most 200 bytes)
//   Restart         14      nothing: the bytes offered are not the file's, whose data now
//                           follows from its first byte
//   Handshake       15      a handshake message of the sealed session (48 to 1024 bytes)
//   Sealed          16      a stretch of the sealed stream of frames (1 byte to 1 MiB + 64 KiB),
//                           encrypted, then its 16-byte tag; the frame's own header is its
//                           associated data
//
// With the features Folders and Resume taken (this version's server offers both, and Folders only
// with Resume), the client proposes every entry before it sends one: a directory or a file, with
// its path under the server's directory, size and time. The server answers each Propose with one
// Offer, in order and at once: Have (it holds the entry as proposed: a directory now there, a file
// unchanged), Refuse (with the status and reason), or Send from an offset (0, or the length of a
// partial file it kept from a broken transfer, with that part's hash). For each Send, in the order
// of the offers, the client sends Data from the offset and FileEnd with the hash of the whole file
// (or Abandon), which a FileResult answers; when its own first bytes do not hash as the offer's, it
// sends Restart first and the data from byte 0; a server with --keep offers the whole of a file it
// holds under the name at that size, to compare by hash, and answers it Unchanged when it is;
// FileHeader is then out of place. The client proposes at most ProposalWindow entries ahead of the
// data it has sent, and a server refuses a client that leaves more than OfferLimit files offered
// and not yet sent.
//
// With the feature DryRun taken as well (this version's server offers it, and a client takes it
// only with Folders and Resume), the server answers every Propose as it would in any session, but
// makes, changes and holds nothing: a directory that is not there is one that would be made, and
// whatever would go in it would be sent whole. The client sends End once every offer is in; data of
// any kind is out of place.
//
// With the feature SharedSecret (a server with a secret code offers it and serves no client that
// does not take it), the client sends Handshake right behind Hello, and the server answers with
// its own Handshake or a Refusal: the Noise pattern NNpsk0, whose pre-shared key comes from the
// code and whose prologue binds the hello, Welcome and Hello, so that neither end goes on unless
// the other holds the code and neither took a feature the other did not offer. From then on every
// frame both ways travels inside Sealed frames, each sealed with the next nonce of its direction:
// the frames within are the same as ever, and one may begin in one Sealed frame and end in the
// next.
//
// Every type has a least and a greatest payload length, checked as soon as the length has come,
// before a byte of the payload is held; anything else in a frame is refused as it is parsed. What
// order frames come in, and what a file's sizes and hash must agree on, is the session's to check.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/aligned_payload.h"
#include "store/content_hash.h"

inline constexpr int SessionVersion = 1;
inline constexpr std::string_view HelloPrefix = "FerryHello/";
// A ferry server's answer to the hello: two bytes, as long as "OK", and not "OK".
inline constexpr std::string_view ExtendedAnswer = "XS";

// The hello for a version from 1 to 65535, which Hello's u16 holds.
std::string HelloText(int version);
// The version that a received command text asks for; none for anything but a hello exactly as
// HelloText writes one, which a server then takes like any other unknown command.
std::optional<int> ParseHello(std::string_view text);

enum class HelloAnswer {
    Lockstep,
    Extended,
    // Neither: a peer that speaks no ferry at all.
    Unusable,
};
// What the two bytes that answered the hello mean.
HelloAnswer ReadHelloAnswer(std::string_view answer);
// What a peer whose first bytes are not ferry's seems to be, by those bytes: "an SSH server's",
// "an rsync daemon's", "a web server's", "a mail server's", or "another service's".
std::string_view ForeignServiceOf(std::string_view firstBytes);

enum class FrameType : std::uint8_t {
    Hello = 1,
    Welcome = 2,
    FileHeader = 3,
    Data = 4,
    FileEnd = 5,
    FileResult = 6,
    Place = 7,
    End = 8,
    Bye = 9,
    Abandon = 10,
    Refusal = 11,
    Propose = 12,
    Offer = 13,
    Restart = 14,
    Handshake = 15,
    Sealed = 16,
};

inline constexpr std::size_t FrameHeaderSize = 5;
inline constexpr std::size_t NameLimit = 4096;
inline constexpr std::size_t DataLimit = std::size_t{1024} * 1024;
inline constexpr std::size_t ReasonLimit = 200;
inline constexpr std::size_t HandshakeLeast = 48;
inline constexpr std::size_t HandshakeLimit = 1024;
inline constexpr std::size_t SealTagSize = 16;
// A Sealed frame holds a whole Data frame and the smaller frames sent with it, so that the frames
// within are decoded where they were opened, without a copy.
inline constexpr std::size_t SealedStretchLimit = DataLimit + std::size_t{64} * 1024;
inline constexpr std::size_t SealedLimit = SealedStretchLimit + SealTagSize;

// A frame takes at least this long to come in when it is large: a 1 MiB frame gets 16 s on top of
// the idle limit, so that a slow link still carries it while a trickle cannot hold it for ever.
inline constexpr std::size_t FrameFloorRate = std::size_t{64} * 1024;
// How long a frame of frameBytes (header included; the header alone while its length is unknown)
// may take from its first byte until it is whole.
std::chrono::milliseconds FrameTimeLimit(std::chrono::milliseconds idleLimit,
                                         std::size_t frameBytes);

// Bits of Hello's and Welcome's features, all four of which this version takes.
namespace Feature {
inline constexpr std::uint32_t Folders = 1U << 0;
inline constexpr std::uint32_t Resume = 1U << 1;
inline constexpr std::uint32_t SharedSecret = 1U << 2;
inline constexpr std::uint32_t DryRun = 1U << 3;
}  // namespace Feature

// Whether a Hello may take these features of a Welcome that offered those: none that was not
// offered, Folders only with Resume, and DryRun only with both, as only proposals have offers.
bool TakesOffered(std::uint32_t offered, std::uint32_t taken);

struct Hello {
    int version = SessionVersion;
    std::uint32_t features = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
    int version = SessionVersion;
    std::uint32_t features = 0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct FileHeader {
    std::string name;
    // None for standard input, whose size FileEnd gives.
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> modifiedNanoseconds;
    friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

// A decoded Data frame's bytes stay valid until the decoder is fed again, and, when they came
// whole in one piece, only as long as that piece.
struct Data {
    std::string_view bytes;
    friend bool operator==(const Data&, const Data&) = default;
};

struct FileEnd {
    Hash128 hash{};
    // Present exactly when the header left the size unknown.
    std::optional<std::int64_t> size;
    friend bool operator==(const FileEnd&, const FileEnd&) = default;
};

enum class FileStatus : std::uint8_t {
    Stored = 0,
    UnusableName = 1,
    UnusableSize = 2,
    CannotCreate = 3,
    NoRoom = 4,
    WriteFailed = 5,
    HashMismatch = 6,
    // Refused by the server's rules, such as --allow.
    Refused = 7,
    // The client abandoned the file, unable to read it whole.
    Abandoned = 8,
    // With --keep, the server holds the file's content under its name already, and stores no
    // copy of it (only for a client that takes Resume).
    Unchanged = 9,
};

enum class EntryKind : std::uint8_t { File = 0, Directory = 1 };

enum class OfferKind : std::uint8_t { Send = 0, Have = 1, Refuse = 2 };

inline constexpr std::size_t ProposalWindow = 1024;
inline constexpr std::size_t OfferLimit = 4096;

struct FileResult {
    FileStatus status = FileStatus::Stored;
    std::string storedName;
    std::string reason;
    friend bool operator==(const FileResult&, const FileResult&) = default;
};

struct Place {
    std::uint32_t place = 1;
    friend bool operator==(const Place&, const Place&) = default;
};

struct End {
    friend bool operator==(const End&, const End&) = default;
};

struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
};

struct Abandon {
    friend bool operator==(const Abandon&, const Abandon&) = default;
};

struct Refusal {
    std::string reason;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Propose {
    EntryKind kind = EntryKind::File;
    std::string path;
    // None for standard input, whose size FileEnd gives; 0 for a directory.
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> modifiedNanoseconds;
    std::uint16_t permissions = 0;
    // With --checksum: the whole file's hash, for the server to compare with what it holds.
    std::optional<Hash128> hash;
    friend bool operator==(const Propose&, const Propose&) = default;
};

struct Offer {
    OfferKind kind = OfferKind::Send;
    // For Refuse: why, as FileResult says it.
    FileStatus status = FileStatus::Stored;
    // For Send: the bytes the server holds already, and their hash.
    std::int64_t offset = 0;
    Hash128 hash{};
    std::string reason;
    friend bool operator==(const Offer&, const Offer&) = default;
};

struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
};

struct Handshake {
    std::string message;
    friend bool operator==(const Handshake&, const Handshake&) = default;
};

// As a decoded Data frame's, its bytes stay valid until the decoder is fed again.
struct Sealed {
    std::string_view bytes;
    friend bool operator==(const Sealed&, const Sealed&) = default;
};

using Frame = std::variant<Hello, Welcome, FileHeader, Data, FileEnd, FileResult, Place, End, Bye,
                           Abandon, Refusal, Propose, Offer, Restart, Handshake, Sealed>;

FrameType TypeOf(const Frame& frame);

// Why a received frame is refused; any of them ends the session.
enum class FrameError {
    None,
    UnknownType,
    // The length is beyond the type's greatest.
    TooLong,
    // The length is one that the type never has, though within its greatest.
    WrongLength,
    // A field's value is out of its range: a version of 0, a size beyond 2^63 - 1, a status
    // that does not exist, a stored name longer than its frame.
    BadField,
};

// The least and greatest payload length of a type; none for a byte that is no type.
struct PayloadBounds {
    std::uint32_t least;
    std::uint32_t greatest;
};
std::optional<PayloadBounds> BoundsOf(std::uint8_t type);
// Whether a frame of the type may have a payload of length bytes: UnknownType, TooLong,
// WrongLength or None.
FrameError CheckLength(std::uint8_t type, std::uint32_t length);

// The greatest payload of any type, and so the most a decoder holds.
inline constexpr std::size_t LargestPayload = SealedLimit;

// Appends the frame to out; false, with out as it was, when a field does not fit the frame (a
// name or reason too long, a negative size or version out of range), which a peer would refuse.
[[nodiscard]] bool AppendFrame(std::string& out, const Frame& frame);

// Appends the frame header for a payload of length bytes: what a sender writes before a Data
// payload it sends from its own buffer.
void AppendFrameHeader(std::string& out, FrameType type, std::uint32_t length);

// Takes a stream of frames in pieces of any size, as a relay may split or join them, and holds at
// most the payload of the one frame that is not yet whole.
class FrameDecoder {
public:
    struct Result {
        std::optional<Frame> frame;
        FrameError error = FrameError::None;
    };

    // Takes bytes from the front of input, up to the end of one frame at most: yields that frame
    // once whole, or the error that refuses it, after which the decoder takes no more bytes. With
    // neither, all of input was taken and more is needed.
    Result Feed(std::string_view& input);

    // Whether a frame is begun and not yet whole: a stream that ends here was cut off. After an
    // error it means nothing.
    bool MidFrame() const { return headerFilled > 0; }
    // The whole length of the frame begun, header included, once its header has come; 0 before.
    std::size_t ExpectedBytes() const {
        return headerFilled == FrameHeaderSize ? FrameHeaderSize + length : 0;
    }
    // While a frame's payload comes in pieces: how many of its bytes are still to come, and where
    // they go (on a page boundary), for a channel to receive them there in place of a Feed;
    // PayloadReceived then counts those that came. The next Feed yields the frame once whole.
    std::size_t PayloadLeft() const {
        return headerFilled == FrameHeaderSize && failed == FrameError::None
                   ? length - payloadFilled
                   : 0;
    }
    char* PayloadRoom() { return payload.get() + payloadFilled; }
    void PayloadReceived(std::size_t bytes) { payloadFilled += bytes; }

private:
    Result Refuse(FrameError error);

    std::array<std::uint8_t, FrameHeaderSize> header{};
    std::size_t headerFilled = 0;
    std::uint32_t length = 0;
    // The payload of a frame that came in pieces, of which payloadFilled bytes have come; exactly
    // the longest such frame's length is reserved.
    AlignedBytes payload;
    std::size_t payloadReserved = 0;
    std::size_t payloadFilled = 0;
    // Whether payload holds the frame last yielded, whose Data points into it.
    bool delivered = false;
    FrameError failed = FrameError::None;
};
