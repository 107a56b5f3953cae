/*
 * Makes, reads and derives keys from secret codes, and keeps the count of wrong ones that decides
 * how long a client must wait. Random bits become grouped symbols, typed text is brought back to
 * the same symbols without their dashes, and that form alone goes into the key. For WrongCodes, a
 * caller asks for both pauses, calls Began if they are zero, then ends the try with Failed,
 * Succeeded or Withdrew. Its records and the list of recent tries have no lock here, so callers
 * must hold one across the asking and Began.
 */
#include "sealed/secret_code.h"

#include <algorithm>

namespace {

// A symbol's position is its value, for writing and reading alike. I, L, O and U are absent, so
// ValueOf maps the first three itself and U finds no value.
constexpr std::string_view Alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The key is bound to its use, so that the same code could never serve as a key elsewhere.
constexpr std::string_view KeySalt = "ferry secret code 1";
// An address whose pause has passed this long ago starts afresh.
constexpr std::chrono::hours ForgetAfter{1};

// The symbol's value, with the readings Crockford's base32 gives look-alikes; none for no symbol.
std::optional<int> ValueOf(char c) {
    // Done by hand so that the locale has no say; a byte outside a to z passes unchanged.
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    switch (upper) {
    case 'O':
        return 0;
    case 'I':
    case 'L':
        return 1;
    default:
        break;
    }
    const std::size_t at = Alphabet.find(upper);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return static_cast<int>(at);
}

}  // namespace

std::string CodeOf(const CodeBits& bits) {
    std::string code;
    for (std::size_t symbol = 0; symbol < CodeSymbols; ++symbol) {
        if (symbol > 0 && symbol % CodeGroup == 0) {
            code += '-';
        }
        int value = 0;
        // Takes the highest bit of each byte first, so symbols may straddle bytes: symbol 1 is
        // bits 5 to 9, the last three of byte 0 and the first two of byte 1. Bytes 0x08 0x40 thus
        // begin the code with "11".
        for (std::size_t bit = symbol * 5; bit < symbol * 5 + 5; ++bit) {
            value = (value << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1);
        }
        code += Alphabet[static_cast<std::size_t>(value)];
    }
    return code;
}

std::string NewCode() {
    CodeBits bits{};
    crypto::Random(bits.data(), bits.size());
    std::string code = CodeOf(bits);
    // Only the raw bits are wiped here; the returned string is the caller's to wipe.
    crypto::Wipe(bits.data(), bits.size());
    return code;
}

std::optional<std::string> CanonicalCode(std::string_view text) {
    std::string canonical;
    for (const char c : text) {
        if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        const std::optional<int> value = ValueOf(c);
        // The length is checked before appending, so a 29th symbol is refused while dashes or a
        // line end after the 28th still pass.
        if (!value || canonical.size() == CodeSymbols) {
            crypto::Wipe(canonical.data(), canonical.size());
            return std::nullopt;
        }
        canonical += Alphabet[static_cast<std::size_t>(*value)];
    }
    if (canonical.size() != CodeSymbols) {
        crypto::Wipe(canonical.data(), canonical.size());
        return std::nullopt;
    }
    return canonical;
}

// Expects the result of CanonicalCode: the same code in lower case or with dashes would give
// another key.
crypto::Key KeyOfCode(std::string_view canonical) {
    crypto::Key key{};
    crypto::Hkdf(KeySalt, canonical, {}, key.data(), key.size());
    return key;
}

std::chrono::seconds PauseAfterWrongCodes(int failures) {
    if (failures <= 1) {
        return std::chrono::seconds(0);
    }
    // 1 s after the second, doubling; the shift stops well before it could overflow.
    const int doublings = std::min(failures - 2, 20);
    // Two failures give 1 s, five give 8 s, eleven give 512 s; twelve would give 1024 s and are
    // held to 600 s.
    return std::min(std::chrono::seconds(std::int64_t{1} << doublings), WrongCodePauseLimit);
}

// A record with a try in flight stays however old it is, so that the try's end still finds it.
// Otherwise it goes an hour after its pause: with five failures, once more than 1 h 8 s have
// passed since the last.
void WrongCodes::ForgetStale(Time now) {
    for (auto at = records.begin(); at != records.end();) {
        const Record& record = at->second;
        if (record.inFlight == 0 &&
            now - record.last > PauseAfterWrongCodes(record.failures) + ForgetAfter) {
            at = records.erase(at);
        } else {
            ++at;
        }
    }
    while (!recent.empty() && now - recent.front() >= std::chrono::minutes(1)) {
        recent.pop_front();
    }
}

// Stale records go before the lookup, so a long-quiet address starts again from zero. The search
// for the oldest record runs only when a new address meets a full map.
WrongCodes::Record& WrongCodes::RecordOf(const IpAddress& address, Time now) {
    ForgetStale(now);
    const HostKey key = HostOf(address);
    if (records.find(key) == records.end() && records.size() >= WrongCodeAddressLimit) {
        records.erase(std::min_element(
            records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
    return records[key];
}

void WrongCodes::Began(const IpAddress& address, Time now) {
    Record& record = RecordOf(address, now);
    record.inFlight = std::min(record.inFlight + 1, 1000);
    record.last = now;
    recent.push_back(now);
}

void WrongCodes::Failed(const IpAddress& address, Time now) {
    Record& record = RecordOf(address, now);
    // A begun try already stands in recent, so it only moves from inFlight to failures and the sum
    // that sets the pause stays the same. A failure with no try begun is entered in recent now.
    if (record.inFlight > 0) {
        --record.inFlight;
    } else {
        recent.push_back(now);
    }
    record.failures = std::min(record.failures + 1, 1000);
    record.last = now;
}

void WrongCodes::Succeeded(const IpAddress& address) {
    const auto found = records.find(HostOf(address));
    if (found == records.end()) {
        return;
    }
    // The right try proved a code: it takes no place among the minute's wrong ones.
    if (found->second.inFlight > 0 && !recent.empty()) {
        recent.pop_back();
    }
    records.erase(found);
}

// Failures stay as they were, so offering no code does not clear an address's earlier wrong ones.
void WrongCodes::Withdrew(const IpAddress& address) {
    const auto found = records.find(HostOf(address));
    if (found == records.end() || found->second.inFlight == 0) {
        return;
    }
    --found->second.inFlight;
    if (!recent.empty()) {
        recent.pop_back();
    }
}

std::chrono::milliseconds WrongCodes::PauseLeft(const IpAddress& address, Time now) const {
    const auto found = records.find(HostOf(address));
    if (found == records.end()) {
        return std::chrono::milliseconds(0);
    }
    const Record& record = found->second;
    // Tries in flight weigh as failures: with none failed, a first try in flight leaves no pause,
    // but a second makes the next wait 1 s.
    const Time until = record.last + PauseAfterWrongCodes(record.failures + record.inFlight);
    if (until <= now) {
        return std::chrono::milliseconds(0);
    }
    // Rounded up, so that a remainder under a millisecond is not taken for no pause.
    return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

std::chrono::milliseconds WrongCodes::PauseForAll(Time now) const {
    // With 63 tries listed, the one at index 3 decides: once it is a minute old, 59 younger ones
    // remain, one below the cap.
    if (recent.size() < WrongCodesPerMinute) {
        return std::chrono::milliseconds(0);
    }
    // Until the oldest of the minute's tries that counts against the cap is a minute old.
    const Time until = recent[recent.size() - WrongCodesPerMinute] + std::chrono::minutes(1);
    if (until <= now) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}
