// The secret code that a server and its clients share: made of random bits, written so that a
// person can read it out and type it, and turned into the key that the handshake proves.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// WrongCodeAddressLimit addresses, forgetting the one whose last wrong code is oldest.
inline constexpr std::size_t WrongCodeAddressLimit = 4096;
class WrongCodes {
public:
    using Time = std::chrono::steady_clock::time_point;

    void Failed(const IpAddress& address, Time now);
    void Succeeded(const IpAddress& address);
    // How long the address must still wait before its code is tried again; zero for none.
    std::chrono::milliseconds PauseLeft(const IpAddress& address, Time now) const;

private:
    struct Record {
        int failures = 0;
        Time last;
    };
    // The addresses' bytes, family first.
    using AddressKey = std::array<std::uint8_t, 17>;
    static AddressKey KeyOf(const IpAddress& address);
    void ForgetStale(Time now);

    std::map<AddressKey, Record> records;
};
