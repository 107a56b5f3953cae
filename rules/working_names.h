// The names of the files a server works with: a kept file's when its own is taken, and its own
// temporary, partial and probe files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The name a kept file takes when its own is taken: the number goes before the extension, the
// part from the last dot that is neither first nor last ("report (1).pdf", "README (2)",
// ".profile (1)"). Number 0 is the name itself.
std::string KeptName(std::string_view name, int number);

// The temporary name a server gives an incoming file, from a random number so that no two servers
// sharing a directory pick the same one: ".ferry-", the number in 16 lower-case hexadecimal
// digits, ".part".
std::string TemporaryFileName(std::uint64_t random);
// Whether the name is one that TemporaryFileName writes, and nothing else: only such a file is ever
// swept away as a leftover.
bool IsTemporaryFileName(std::string_view name);
// The working name of a file whose transfer may be resumed, from a 128-bit digest of what
// identifies it (its path, size and time): ".ferry-", the digest in 32 lower-case hexadecimal
// digits, ".part". It stays when its transfer breaks, and the same file sent again finds it.
std::string PartialFileName(const std::array<std::uint8_t, 16>& identity);
// Whether the name is one that PartialFileName writes, and nothing else.
bool IsPartialFileName(std::string_view name);
// How long a kept partial file waits for its transfer to be resumed.
inline constexpr std::chrono::hours PartialFileLifetime{24 * 7};

// The name of the file with which a server tries its directory: as a temporary name, ".probe" for
// ".part".
std::string ProbeFileName(std::uint64_t random);

// Whether a name is one of the server's own working files (".ferry-...part", ".ferry-...probe"),
// in any case, as Windows reads names: a client may not take one, or a stored file would be swept
// away as a leftover or replace another server's file on its way in.
bool IsServersOwnName(std::string_view name);
