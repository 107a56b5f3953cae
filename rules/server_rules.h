// Pure rules of a server left running: who may connect, what a kept file is called, which
// temporary files are ferry's own, and how the verbose log writes times, clients and names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class AddressFamily { None, IPv4, IPv6 };

// An IP address as bytes in network order: an IPv4 address fills the first 4, an IPv6 one all 16.
struct IpAddress {
    AddressFamily family = AddressFamily::None;
    std::array<std::uint8_t, 16> bytes{};

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A network of --allow: the clients whose address shares its first prefixBits bits.
struct IpNetwork {
    IpAddress address;
    int prefixBits = 0;

    friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// A client as the verbose log names it.
struct ClientEndpoint {
    IpAddress address;
    std::uint16_t port = 0;
};

IpAddress IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), which a dual-stack socket
// reports for an IPv4 client; any other address as it is.
IpAddress Unmapped(const IpAddress& address);

// "ADDRESS[/BITS]": a dotted-decimal IPv4 address and 0 to 32 bits in plain decimal, 32 when left
// out. The address bits after BITS are ignored. None when the text is anything else.
std::optional<IpNetwork> ParseNetwork(std::string_view text);

// Whether the address is in the network; an IPv4 client on a dual-stack socket counts as IPv4.
bool InNetwork(const IpAddress& client, const IpNetwork& network);
// Whether a client may be served: any client when no network is given, else one in any of them.
bool IsAllowed(const IpAddress& client, const std::vector<IpNetwork>& allowed);

// "192.0.2.7:51234", or "[2001:db8::7]:51234" for IPv6 (the shortest form); "unknown" without an
// address.
std::string EndpointText(const ClientEndpoint& client);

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

// ISO 8601 in UTC, to the second: "2026-12-22T06:00:00Z".
std::string UtcTimeText(std::chrono::system_clock::time_point time);

// A name as one line of a log may show it: in double quotes, with control characters, the
// characters that reorder or hide text, backslashes and quotes escaped ("\x0a", "\xe2\x80\xae",
// "\\", "\""), so that no name can end a line, forge another or pass for more than one field.
std::string LoggedName(std::string_view name);
// Text from a peer as a terminal may show it: its control characters, the characters that reorder
// or hide text and bytes that are no UTF-8 escaped as in LoggedName, without quotes around it.
std::string ShownText(std::string_view text);
