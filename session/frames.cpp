/*
 * Turns the session's frames into bytes and received bytes back into frames, with checks on field
 * values in both directions. Going out, AppendFrame writes a header, visits PayloadWriter for the
 * payload and then fills in the length. Coming in, FrameDecoder::Feed gathers the header, has
 * CheckLength judge type and length, collects the payload and hands it to Parse, which relies on
 * that check having passed. The decoder keeps its position between calls, so one decoder must see
 * a stream's bytes in order, and its first error is final. The other functions handle the text
 * hello that comes before the frames, the features taken and the time a frame may take.
 */
#include "session/frames.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

namespace {

// An int, so that VersionFits can compare a version before it is narrowed to 16 bits. At 65535 it
// has five digits, on which the assertion below and the digit limit in ParseHello both rest.
constexpr int HighestVersion = std::numeric_limits<std::uint16_t>::max();
// The longest hello, 5 digits, is at most 31 bytes, which a lockstep server takes in one receive.
static_assert(HelloPrefix.size() + 5 <= 31);

// Lies beyond the greatest int64, so no real size can be mistaken for it; SizeField has to test
// for it before its range check.
constexpr std::uint64_t UnknownSize = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t NoTime = std::numeric_limits<std::int64_t>::min();
constexpr std::uint32_t VersionedSize = 2 + 4;
// Room for what later versions append to Hello and Welcome.
constexpr std::uint32_t VersionedLimit = 256;
// Size and time; the name takes whatever is left of the payload.
constexpr std::uint32_t FileHeaderFixed = 8 + 8;
// A FileEnd has one of two lengths, 16 or 24, and the length alone tells the reader whether a size
// follows the hash.
constexpr std::uint32_t FileEndKnown = 16;
constexpr std::uint32_t FileEndUnknown = 16 + 8;
constexpr std::uint32_t FileResultFixed = 1 + 2;
// Has to name the greatest FileStatus: both Parse and PayloadWriter refuse any status above it, so
// a status added to the enum does not travel until this moves with it.
constexpr FileStatus LastStatus = FileStatus::Unchanged;
// Kind, size, time, permissions, flags and hash: 36 bytes, so the path begins at byte 36.
constexpr std::uint32_t ProposeFixed = 1 + 8 + 8 + 2 + 1 + 16;
constexpr std::uint32_t OfferFixed = 1 + 1 + 8 + 16;
constexpr std::uint8_t HashGiven = 1;
constexpr std::uint16_t PermissionBits = 0777;

static_assert(FileHeaderFixed + NameLimit <= LargestPayload);
static_assert(FileResultFixed + NameLimit + ReasonLimit <= LargestPayload);

// The width of the argument's type decides how many bytes are written, so callers cast to the
// exact field width first. A 16-bit 258 goes out as the bytes 1 and 2.
template <typename Unsigned>
void AppendBigEndian(std::string& out, Unsigned value) {
    static_assert(std::is_unsigned_v<Unsigned>);
    // The counter is signed because the loop ends when it falls to -8; an unsigned one would wrap
    // and never end.
    for (int shift = 8 * (static_cast<int>(sizeof(Unsigned)) - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Reads the fields of a payload in order; reading past its end is a fault of the caller's length
// checks, so it yields zeros and marks the reader failed rather than reading beyond.
class Reader {
public:
    // Keeps a view and copies nothing, so the payload must outlive the reader and the views it
    // gives out.
    explicit Reader(std::string_view bytes) : rest(bytes) {}

    template <typename Unsigned>
    Unsigned Number() {
        static_assert(std::is_unsigned_v<Unsigned>);
        // Dropping the rest makes the later reads of numbers fail too, so no field is built from
        // bytes that belong to another.
        if (rest.size() < sizeof(Unsigned)) {
            short_ = true;
            rest = {};
            return 0;
        }
        Unsigned value = 0;
        for (std::size_t at = 0; at < sizeof(Unsigned); ++at) {
            // Without the cast to an unsigned byte, a char of 0xFF could widen to -1 and set all
            // the higher bits of the value.
            value = static_cast<Unsigned>((value << 8) | static_cast<std::uint8_t>(rest[at]));
        }
        rest.remove_prefix(sizeof(Unsigned));
        return value;
    }

    // When too few bytes are left it yields those there are and marks the reader short, so the
    // result may be shorter than count.
    std::string_view Bytes(std::size_t count) {
        if (rest.size() < count) {
            short_ = true;
            count = rest.size();
        }
        std::string_view taken = rest.substr(0, count);
        rest.remove_prefix(count);
        return taken;
    }

    std::string_view Rest() { return Bytes(rest.size()); }
    bool Short() const { return short_; }

private:
    std::string_view rest;
    bool short_ = false;
};

// None has two meanings here, an unknown size or one out of range, and bad tells them apart. The
// flag is set but never cleared, so a caller that computes bad afterwards must combine it with the
// old value rather than overwrite it.
std::optional<std::int64_t> SizeField(std::uint64_t value, bool& bad) {
    if (value == UnknownSize) {
        return std::nullopt;
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        bad = true;
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

bool VersionFits(int version) { return version >= 1 && version <= HighestVersion; }

// The payload of a frame whose length is within its type's bounds, as a frame, or the error that
// refuses it.
std::variant<Frame, FrameError> Parse(FrameType type, std::string_view payload) {
    Reader reader(payload);
    bool bad = false;
    // Stays empty for a type without a case and for a FileResult that stops early; the check after
    // the switch turns either into BadField.
    std::optional<Frame> frame;
    switch (type) {
    case FrameType::Hello:
    case FrameType::Welcome: {
        // Fields must be read in wire order, as each read moves the reader on. An 8-byte payload
        // that names version 2 is accepted with its last two bytes unread, while the same length
        // naming version 1 is a BadField.
        const int version = reader.Number<std::uint16_t>();
        const auto features = reader.Number<std::uint32_t>();
        // Version 1 appends nothing: bytes after its fields would go unread, and unbound by the
        // handshake, whose prologue holds the fields alone.
        bad = !VersionFits(version) || (version == 1 && !reader.Rest().empty());
        if (type == FrameType::Hello) {
            frame = Hello{version, features};
        } else {
            frame = Welcome{version, features};
        }
        break;
    }
    case FrameType::FileHeader: {
        FileHeader header;
        header.size = SizeField(reader.Number<std::uint64_t>(), bad);
        // The time travels as the unsigned image of a signed number, so times before 1970 come
        // back negative.
        const auto modified = static_cast<std::int64_t>(reader.Number<std::uint64_t>());
        if (modified != NoTime) {
            header.modifiedNanoseconds = modified;
        }
        // May be empty, since the least length covers the fixed fields alone; the greatest length
        // has already held it to NameLimit.
        header.name = reader.Rest();
        frame = std::move(header);
        break;
    }
    case FrameType::Data:
        // A view into the payload, not a copy, which is why Feed must keep its buffer intact after
        // yielding the frame.
        frame = Data{payload};
        break;
    case FrameType::FileEnd: {
        FileEnd end;
        std::string_view hash = reader.Bytes(end.hash.size());
        std::copy(hash.begin(), hash.end(), end.hash.begin());
        if (payload.size() == FileEndUnknown) {
            end.size = SizeField(reader.Number<std::uint64_t>(), bad);
            // Here the "unknown" marker is refused as well, because a size sent at the end has to
            // be a real one.
            bad = bad || !end.size;
        }
        frame = end;
        break;
    }
    case FrameType::FileResult: {
        FileResult result;
        const auto status = reader.Number<std::uint8_t>();
        const auto nameLength = reader.Number<std::uint16_t>();
        // The subtraction cannot wrap, because CheckLength lets no FileResult shorter than 3 bytes
        // through. In a 10-byte payload the name may take at most 7 bytes, so a stated length of 8
        // is refused.
        bad = status > static_cast<std::uint8_t>(LastStatus) || nameLength > NameLimit ||
              nameLength > payload.size() - FileResultFixed;
        // Leaves before the name is read or the status cast, with frame still empty.
        if (bad) {
            break;
        }
        result.status = static_cast<FileStatus>(status);
        result.storedName = reader.Bytes(nameLength);
        result.reason = reader.Rest();
        // The length bound covers name and reason together, so a short name leaves room for too
        // long a reason: with a 10-byte name, a payload of 4299 bytes would carry a reason of
        // 4286.
        bad = result.reason.size() > ReasonLimit;
        frame = std::move(result);
        break;
    }
    case FrameType::Place:
        frame = Place{reader.Number<std::uint32_t>()};
        break;
    case FrameType::End:
        frame = End{};
        break;
    case FrameType::Bye:
        frame = Bye{};
        break;
    case FrameType::Abandon:
        frame = Abandon{};
        break;
    case FrameType::Refusal:
        // Copied, unlike Data and Sealed, so the reason stays valid after the decoder's buffer is
        // reused.
        frame = Refusal{std::string(payload)};
        break;
    case FrameType::Propose: {
        Propose proposal;
        const auto kind = reader.Number<std::uint8_t>();
        proposal.size = SizeField(reader.Number<std::uint64_t>(), bad);
        const auto modified = static_cast<std::int64_t>(reader.Number<std::uint64_t>());
        if (modified != NoTime) {
            proposal.modifiedNanoseconds = modified;
        }
        proposal.permissions = reader.Number<std::uint16_t>();
        const auto flags = reader.Number<std::uint8_t>();
        // Read whether or not the flag is set: the field has its 16 bytes either way, and skipping
        // the read would put them at the front of the path.
        const std::string_view hash = reader.Bytes(Hash128{}.size());
        if ((flags & HashGiven) != 0) {
            proposal.hash.emplace();
            std::copy(hash.begin(), hash.end(), proposal.hash->begin());
        }
        proposal.path = reader.Rest();
        // The cast comes before the range check, which is allowed because the enum has a fixed
        // underlying type; an unknown kind is caught by the check below before the frame is
        // returned.
        proposal.kind = static_cast<EntryKind>(kind);
        // A directory has no size, content or hash; a size unknown is standard input's alone.
        const bool directory = proposal.kind == EntryKind::Directory;
        // Starts from the old bad to keep what SizeField found. Flags of 3 leave a bit outside
        // HashGiven and are refused, as are permissions of 01755, whose 01000 lies outside 0777.
        // For a directory, a size of none also differs from 0 and so is refused.
        bad = bad || kind > static_cast<std::uint8_t>(EntryKind::Directory) ||
              (flags & ~HashGiven) != 0 || (proposal.permissions & ~PermissionBits) != 0 ||
              (directory && (proposal.size != 0 || proposal.hash)) ||
              (proposal.hash && !proposal.size);
        frame = std::move(proposal);
        break;
    }
    case FrameType::Offer: {
        Offer offer;
        const auto kind = reader.Number<std::uint8_t>();
        const auto status = reader.Number<std::uint8_t>();
        const auto offset = reader.Number<std::uint64_t>();
        const std::string_view hash = reader.Bytes(offer.hash.size());
        std::copy(hash.begin(), hash.end(), offer.hash.begin());
        offer.reason = reader.Rest();
        // Judged on the raw numbers, since an offset above the int64 maximum would turn negative
        // in the cast below. Offsets have no "unknown" marker, so all ones is refused too.
        bad = kind > static_cast<std::uint8_t>(OfferKind::Refuse) ||
              status > static_cast<std::uint8_t>(LastStatus) ||
              offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
              offer.reason.size() > ReasonLimit;
        offer.kind = static_cast<OfferKind>(kind);
        offer.status = static_cast<FileStatus>(status);
        offer.offset = static_cast<std::int64_t>(offset);
        // Only a refusal has a status, and only an offer to send an offset.
        bad = bad || ((offer.kind == OfferKind::Refuse) == (offer.status == FileStatus::Stored)) ||
              (offer.kind != OfferKind::Send && offer.offset != 0);
        frame = std::move(offer);
        break;
    }
    case FrameType::Restart:
        frame = Restart{};
        break;
    case FrameType::Handshake:
        frame = Handshake{std::string(payload)};
        break;
    case FrameType::Sealed:
        frame = Sealed{payload};
        break;
    }
    // Tested ahead of Short, so a payload that is both short and out of range reports BadField.
    if (bad || !frame) {
        return FrameError::BadField;
    }
    // Guards against the fields read above and the bounds in BoundsOf drifting apart: a length
    // that passed CheckLength holds all the fixed fields read here.
    if (reader.Short()) {
        return FrameError::WrongLength;
    }
    return std::move(*frame);
}

// The payload of a frame, appended to out; false when a field does not fit.
struct PayloadWriter {
    // The overloads check their fields before they append, so a refusal adds nothing here.
    // std::visit needs an overload for every alternative of Frame, so a new frame type without one
    // does not compile.
    std::string& out;

    bool Versioned(int version, std::uint32_t features) const {
        if (!VersionFits(version)) {
            return false;
        }
        AppendBigEndian(out, static_cast<std::uint16_t>(version));
        AppendBigEndian(out, features);
        return true;
    }
    // None passes, as it is written as UnknownSize. A negative size must not: -1 cast to unsigned
    // is all ones, which the peer would read as "unknown".
    static bool SizeFits(const std::optional<std::int64_t>& size) { return !size || *size >= 0; }
    void Size(const std::optional<std::int64_t>& size) const {
        AppendBigEndian(out, size ? static_cast<std::uint64_t>(*size) : UnknownSize);
    }

    bool operator()(const Hello& hello) const { return Versioned(hello.version, hello.features); }
    bool operator()(const Welcome& welcome) const {
        return Versioned(welcome.version, welcome.features);
    }
    bool operator()(const FileHeader& header) const {
        // The lowest time is the wire's "not given", which no given time may read as.
        if (header.name.size() > NameLimit || !SizeFits(header.size) ||
            header.modifiedNanoseconds == NoTime) {
            return false;
        }
        Size(header.size);
        AppendBigEndian(out,
                        static_cast<std::uint64_t>(header.modifiedNanoseconds.value_or(NoTime)));
        out += header.name;
        return true;
    }
    bool operator()(const Data& data) const {
        // An empty Data is refused because the type's least length is 1, and the peer would end
        // the session over it.
        if (data.bytes.empty() || data.bytes.size() > DataLimit) {
            return false;
        }
        out += data.bytes;
        return true;
    }
    bool operator()(const FileEnd& end) const {
        if (!SizeFits(end.size)) {
            return false;
        }
        out.append(end.hash.begin(), end.hash.end());
        // Writing the size makes the payload 24 bytes instead of 16, and that length is the peer's
        // sole sign that a size is there.
        if (end.size) {
            Size(end.size);
        }
        return true;
    }
    bool operator()(const FileResult& result) const {
        if (result.status > LastStatus || result.storedName.size() > NameLimit ||
            result.reason.size() > ReasonLimit) {
            return false;
        }
        AppendBigEndian(out, static_cast<std::uint8_t>(result.status));
        // Cannot truncate, as the name was held to NameLimit, 4096, just above.
        AppendBigEndian(out, static_cast<std::uint16_t>(result.storedName.size()));
        out += result.storedName;
        out += result.reason;
        return true;
    }
    bool operator()(const Place& place) const {
        AppendBigEndian(out, place.place);
        return true;
    }
    // These frames are a header and nothing more, so there is nothing to append or to refuse.
    bool operator()(const End& /*end*/) const { return true; }
    bool operator()(const Bye& /*bye*/) const { return true; }
    bool operator()(const Abandon& /*abandon*/) const { return true; }
    bool operator()(const Refusal& refusal) const {
        if (refusal.reason.size() > ReasonLimit) {
            return false;
        }
        out += refusal.reason;
        return true;
    }
    bool operator()(const Propose& proposal) const {
        const bool directory = proposal.kind == EntryKind::Directory;
        // An absent time compares unequal to NoTime and passes; a time given as exactly that value
        // is refused, since the peer would read it as absent.
        if (proposal.path.empty() || proposal.path.size() > NameLimit || !SizeFits(proposal.size) ||
            proposal.modifiedNanoseconds == NoTime ||
            (proposal.permissions & ~PermissionBits) != 0 ||
            (directory && (proposal.size != 0 || proposal.hash)) ||
            (proposal.hash && !proposal.size)) {
            return false;
        }
        AppendBigEndian(out, static_cast<std::uint8_t>(proposal.kind));
        Size(proposal.size);
        AppendBigEndian(out,
                        static_cast<std::uint64_t>(proposal.modifiedNanoseconds.value_or(NoTime)));
        AppendBigEndian(out, proposal.permissions);
        AppendBigEndian(out, static_cast<std::uint8_t>(proposal.hash ? HashGiven : 0));
        // Sixteen zeros stand in for a hash not given, so that the path keeps its place at byte
        // 36.
        const Hash128 hash = proposal.hash.value_or(Hash128{});
        out.append(hash.begin(), hash.end());
        out += proposal.path;
        return true;
    }
    bool operator()(const Restart& /*restart*/) const { return true; }
    bool operator()(const Handshake& handshake) const {
        if (handshake.message.size() < HandshakeLeast ||
            handshake.message.size() > HandshakeLimit) {
            return false;
        }
        out += handshake.message;
        return true;
    }
    bool operator()(const Sealed& sealed) const {
        // A payload of 16 bytes would be a tag with nothing sealed before it, so the least
        // accepted is 17.
        if (sealed.bytes.size() <= SealTagSize || sealed.bytes.size() > SealedLimit) {
            return false;
        }
        out += sealed.bytes;
        return true;
    }
    bool operator()(const Offer& offer) const {
        // Comparing the two tests for equality refuses both mismatches at once: a Refuse with
        // status Stored, and a Send or Have with any other status.
        if (offer.kind > OfferKind::Refuse || offer.status > LastStatus ||
            ((offer.kind == OfferKind::Refuse) == (offer.status == FileStatus::Stored)) ||
            offer.offset < 0 || (offer.kind != OfferKind::Send && offer.offset != 0) ||
            offer.reason.size() > ReasonLimit) {
            return false;
        }
        AppendBigEndian(out, static_cast<std::uint8_t>(offer.kind));
        AppendBigEndian(out, static_cast<std::uint8_t>(offer.status));
        AppendBigEndian(out, static_cast<std::uint64_t>(offer.offset));
        out.append(offer.hash.begin(), offer.hash.end());
        out += offer.reason;
        return true;
    }
};

}  // namespace

std::chrono::milliseconds FrameTimeLimit(std::chrono::milliseconds idleLimit,
                                         std::size_t frameBytes) {
    // Multiplies before dividing, or frames under 64 KiB would add nothing. 65536 bytes add 1000
    // ms, while a 5-byte header alone rounds down to 0 and leaves just the idle limit.
    const auto floor = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(frameBytes * 1000 / FrameFloorRate));
    return idleLimit + floor;
}

bool TakesOffered(std::uint32_t offered, std::uint32_t taken) {
    constexpr std::uint32_t proposals = Feature::Folders | Feature::Resume;
    // True when both bits are taken, not just one of them: taking 9, Folders and DryRun, out of 15
    // offered is refused for want of Resume, while 11 passes. Resume alone, 2, passes as well.
    const bool proposing = (taken & proposals) == proposals;
    return (taken & ~offered) == 0 && ((taken & Feature::Folders) == 0 || proposing) &&
           ((taken & Feature::DryRun) == 0 || proposing);
}

std::string HelloText(int version) { return std::string(HelloPrefix) + std::to_string(version); }

std::optional<int> ParseHello(std::string_view text) {
    // A text shorter than the prefix gives a shorter piece and so fails here, which keeps the next
    // substr within range.
    if (text.substr(0, HelloPrefix.size()) != HelloPrefix) {
        return std::nullopt;
    }
    std::string_view digits = text.substr(HelloPrefix.size());
    // Exactly as HelloText writes it: no sign, no blank, no leading zero.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int version = 0;
    // The result needs no check: one to five digits are certain by now, and 99999 fits an int.
    // Numbers from 65536 to 99999 are turned away by VersionFits.
    std::from_chars(digits.data(), digits.data() + digits.size(), version);
    if (!VersionFits(version)) {
        return std::nullopt;
    }
    return version;
}

// Compares the whole answer, so the caller must have gathered both bytes first; a lone "X" counts
// as Unusable.
HelloAnswer ReadHelloAnswer(std::string_view answer) {
    if (answer == "OK") {
        return HelloAnswer::Lockstep;
    }
    if (answer == ExtendedAnswer) {
        return HelloAnswer::Extended;
    }
    return HelloAnswer::Unusable;
}

std::string_view ForeignServiceOf(std::string_view firstBytes) {
    // What each service says first, or answers to a line it cannot read.
    static constexpr std::pair<std::string_view, std::string_view> greetings[] = {
        {"SSH-", "an SSH server's"}, {"@RSYNCD:", "an rsync daemon's"},
        {"HTTP/", "a web server's"}, {"220 ", "a mail or FTP server's"},
        {"+OK", "a mail server's"},  {"* OK", "a mail server's"},
    };
    // A peer that has sent fewer bytes than a greeting's start does not match it: "SS" gives the
    // general answer. The views returned point at string literals and stay valid after the call.
    for (const auto& [start, service] : greetings) {
        if (firstBytes.starts_with(start)) {
            return service;
        }
    }
    return "another service's";
}

// The alternatives of Frame stand in the order of their type numbers.
static_assert(std::variant_size_v<Frame> == static_cast<std::size_t>(FrameType::Sealed));
static_assert(std::is_same_v<std::variant_alternative_t<0, Frame>, Hello>);
static_assert(std::is_same_v<std::variant_alternative_t<3, Frame>, Data>);
static_assert(std::is_same_v<std::variant_alternative_t<8, Frame>, Bye>);

// Depends on the order the assertions guard: Data is alternative 3 and type 4. A new type
// therefore goes at the end of Frame with the next number.
FrameType TypeOf(const Frame& frame) { return static_cast<FrameType>(frame.index() + 1); }

// Also serves Feed as the test of whether a byte is a type at all: 0 and 17 match no case and fall
// through to none. A new type needs its case here as well as in Parse, or its frames are refused
// on arrival.
std::optional<PayloadBounds> BoundsOf(std::uint8_t type) {
    switch (static_cast<FrameType>(type)) {
    case FrameType::Hello:
    case FrameType::Welcome:
        return PayloadBounds{VersionedSize, VersionedLimit};
    case FrameType::FileHeader:
        return PayloadBounds{FileHeaderFixed, FileHeaderFixed + NameLimit};
    case FrameType::Data:
        return PayloadBounds{1, DataLimit};
    case FrameType::FileEnd:
        // These bounds alone would admit 17 to 23 as well; CheckLength rules those out.
        return PayloadBounds{FileEndKnown, FileEndUnknown};
    case FrameType::FileResult:
        return PayloadBounds{FileResultFixed, FileResultFixed + NameLimit + ReasonLimit};
    case FrameType::Place:
        return PayloadBounds{4, 4};
    case FrameType::End:
    case FrameType::Bye:
    case FrameType::Abandon:
    case FrameType::Restart:
        return PayloadBounds{0, 0};
    case FrameType::Refusal:
        return PayloadBounds{0, ReasonLimit};
    case FrameType::Propose:
        // One more than the fixed fields, as a path has at least one byte.
        return PayloadBounds{ProposeFixed + 1, ProposeFixed + NameLimit};
    case FrameType::Offer:
        return PayloadBounds{OfferFixed, OfferFixed + ReasonLimit};
    case FrameType::Handshake:
        return PayloadBounds{HandshakeLeast, HandshakeLimit};
    case FrameType::Sealed:
        return PayloadBounds{SealTagSize + 1, SealedLimit};
    }
    return std::nullopt;
}

FrameError CheckLength(std::uint8_t type, std::uint32_t length) {
    const std::optional<PayloadBounds> bounds = BoundsOf(type);
    if (!bounds) {
        return FrameError::UnknownType;
    }
    if (length > bounds->greatest) {
        return FrameError::TooLong;
    }
    // Least and greatest cannot express a type with two separate lengths. A FileEnd of 20 bytes is
    // WrongLength here, while one of 25 was already TooLong above.
    const bool fileEndBetween = static_cast<FrameType>(type) == FrameType::FileEnd &&
                                length != FileEndKnown && length != FileEndUnknown;
    if (length < bounds->least || fileEndBetween) {
        return FrameError::WrongLength;
    }
    return FrameError::None;
}

// Writes FrameHeaderSize bytes without checking the length against the type. A Data payload of 258
// bytes gets the bytes 4, 0, 0, 1, 2.
void AppendFrameHeader(std::string& out, FrameType type, std::uint32_t length) {
    out.push_back(static_cast<char>(type));
    AppendBigEndian(out, length);
}

// The payload is written straight into out, so its length is known only afterwards: a header with
// length 0 holds the place and is overwritten at the end.
bool AppendFrame(std::string& out, const Frame& frame) {
    const std::size_t start = out.size();
    AppendFrameHeader(out, TypeOf(frame), 0);
    if (!std::visit(PayloadWriter{out}, frame)) {
        // Takes the placeholder header off again, leaving any earlier frames in out as they were.
        out.resize(start);
        return false;
    }
    const std::size_t length = out.size() - start - FrameHeaderSize;
    std::string header;
    AppendFrameHeader(header, TypeOf(frame), static_cast<std::uint32_t>(length));
    // The position is worked out from start only now, as appending the payload may have moved the
    // string's storage.
    std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
    return true;
}

FrameDecoder::Result FrameDecoder::Refuse(FrameError error) {
    // Remembered so that later calls to Feed give the same error; there is no way back, as the
    // start of the next frame can no longer be trusted to be found.
    failed = error;
    return {std::nullopt, error};
}

FrameDecoder::Result FrameDecoder::Feed(std::string_view& input) {
    // Returns with input untouched, so a caller looping until input is empty has to stop on the
    // error.
    if (failed != FrameError::None) {
        return {std::nullopt, failed};
    }
    // The reset waits until this call because a Data or Sealed frame yielded last time may still
    // be viewing the buffer.
    if (delivered) {
        // The last frame's bytes were good until now.
        payloadFilled = 0;
        delivered = false;
    }
    // Byte by byte, as a piece may end inside the header. When a call resumes a frame whose
    // payload is still coming, the header is full and the loop is skipped.
    while (headerFilled < FrameHeaderSize) {
        if (input.empty()) {
            return {};
        }
        header[headerFilled++] = static_cast<std::uint8_t>(input.front());
        input.remove_prefix(1);
        // An unknown type is refused at its first byte, before any length is read.
        if (headerFilled == 1 && !BoundsOf(header[0])) {
            return Refuse(FrameError::UnknownType);
        }
        // Runs once a frame, when the fifth byte arrives. The bytes 0, 0, 1, 2 make 258, and a
        // length that passes CheckLength bounds what is reserved below.
        if (headerFilled == FrameHeaderSize) {
            length = 0;
            for (std::size_t at = 1; at < FrameHeaderSize; ++at) {
                length = (length << 8) | header[at];
            }
            if (const FrameError error = CheckLength(header[0], length);
                error != FrameError::None) {
                return Refuse(error);
            }
        }
    }
    std::string_view whole;
    if (payloadFilled == 0 && input.size() >= length) {
        // All of it is here: parsed where it lies, with no copy.
        whole = input.substr(0, length);
        // Moves the caller's view on, but whole still points at the same bytes. A frame with no
        // payload takes this branch too, so an End is yielded with its fifth byte, even when input
        // is then empty.
        input.remove_prefix(length);
    } else {
        // Reached even when the header has come without any payload, so PayloadRoom has a buffer
        // as soon as PayloadLeft is above 0. The buffer is replaced only at the start of a frame,
        // before any of its bytes are in, so nothing collected is lost.
        if (payloadReserved < length) {
            payload = MakeAlignedBytes(length);
            payloadReserved = length;
        }
        // May be 0: after PayloadReceived has counted the last bytes, a Feed with empty input
        // copies nothing and goes on to yield the frame.
        const std::size_t taken = std::min<std::size_t>(input.size(), length - payloadFilled);
        std::copy_n(input.data(), taken, payload.get() + payloadFilled);
        payloadFilled += taken;
        input.remove_prefix(taken);
        if (payloadFilled < length) {
            return {};
        }
        whole = {payload.get(), payloadFilled};
        delivered = true;
    }
    // Cleared before parsing, so that MidFrame is false once the frame is yielded; header[0]
    // itself still holds the type for Parse.
    headerFilled = 0;
    auto parsed = Parse(static_cast<FrameType>(header[0]), whole);
    if (const FrameError* error = std::get_if<FrameError>(&parsed)) {
        return Refuse(*error);
    }
    return {std::move(std::get<Frame>(parsed)), FrameError::None};
}
