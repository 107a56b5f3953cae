// The secret code that a server and its clients share: made of random bits, written so that a
// person can read it out and type it, and turned into the key that the handshake proves.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rules/addresses.h"
#include "sealed/crypto.h"

// Symbols of Crockford's base32, 5 bits each: 28 of them carry 140 random bits.
inline constexpr std::size_t CodeSymbols = 28;
inline constexpr std::size_t CodeGroup = 4;
// The random bytes a code is made of; the last 4 bits of the 18 bytes are not used.
using CodeBits = std::array<std::uint8_t, 18>;

// The code of the bits as it is shown: 7 groups of 4 symbols joined by "-".
std::string CodeOf(const CodeBits& bits);
// A fresh code, from the library's strong random bits.
std::string NewCode();
// The code's 28 symbols in upper case, from a text as a person may type it: in any case, with
// "-", blanks and line ends anywhere, O read as 0 and I or L as 1. None for anything else (U,
// another character, a symbol too many or too few).
std::optional<std::string> CanonicalCode(std::string_view text);
// The handshake's pre-shared key of a code in canonical form.
crypto::Key KeyOfCode(std::string_view canonical);

// The pause that a client address has earned with wrong codes: none after the first, then one
// that doubles with each further one, from 1 s up to WrongCodePauseLimit.
inline constexpr std::chrono::seconds WrongCodePauseLimit{600};
std::chrono::seconds PauseAfterWrongCodes(int failures);

// Wrong codes by client address, for the pause that each address has earned; an address is
// forgotten once a right code comes from it or its pause has long passed. Holds at most
// WrongCodeAddressLimit addresses, forgetting the one whose last wrong code is oldest. An IPv6
// address counts by its /64, which one host may hold whole. A try begun counts as wrong until it
// ends, so that tries made at once cannot all go before the first of them is counted. Across all
// addresses, at most WrongCodesPerMinute tries that proved no code are made a minute.
inline constexpr std::size_t WrongCodeAddressLimit = 4096;
inline constexpr std::size_t WrongCodesPerMinute = 60;
class WrongCodes {
public:
    using Time = std::chrono::steady_clock::time_point;

    // A try from the address begins: wrong until it ends otherwise.
    void Began(const IpAddress& address, Time now);
    // A try ends wrong: the one begun, if any.
    void Failed(const IpAddress& address, Time now);
    // A try ends right: the address is forgotten.
    void Succeeded(const IpAddress& address);
    // A try begun ends as none: the client offered no code at all.
    void Withdrew(const IpAddress& address);
    // How long the address must still wait before its code is tried again; zero for none.
    std::chrono::milliseconds PauseLeft(const IpAddress& address, Time now) const;
    // How long every address must still wait, as a minute's wrong tries are all made; zero for
    // none.
    std::chrono::milliseconds PauseForAll(Time now) const;

private:
    struct Record {
        int failures = 0;
        // Tries begun and not yet ended.
        int inFlight = 0;
        Time last;
    };
    void ForgetStale(Time now);
    Record& RecordOf(const IpAddress& address, Time now);

    std::map<HostKey, Record> records;
    // When the tries of the last minute that proved no code began, oldest first.
    std::deque<Time> recent;
};
