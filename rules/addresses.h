// Client addresses: how ADDRESS and --allow read, who may connect, and how the log names a
// client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a client's ADDRESS is. Dotted decimal is four decimal numbers from 0 to 255, nothing
// else; the other numeric forms that inet_addr takes (127.1, 0177.0.0.1, 0x7f.0.0.1, 2130706433,
// 010.0.0.1) are unusable, since they silently mean another host than a reader expects. An IPv6
// address is read as strictly as inet_pton reads one, may end in a zone (fe80::1%eth0) and may
// stand in brackets ([::1]); any other text with a colon or a bracket is unusable.
enum class AddressForm { DottedDecimal, IPv6, HostName, Unusable };
AddressForm ClassifyAddress(std::string_view address);

// The address as the resolver takes it: an IPv6 address without its brackets.
std::string_view UnbracketedAddress(std::string_view address);

// The 16 bytes, in network order, of an IPv6 address as ClassifyAddress takes it, without brackets
// or a zone. None for any other text.
std::optional<std::array<std::uint8_t, 16>> IPv6Bytes(std::string_view address);

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for, in network
// order: a dual-stack socket shows IPv4 peers so. None for any other IPv6 address.
std::optional<std::array<std::uint8_t, 4>> MappedIPv4(const std::array<std::uint8_t, 16>& address);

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

// The host that an address stands for, for what is counted per host: an IPv4 address whole, also
// in the mapped form, and an IPv6 one by its /64, which one host may hold whole. Family first.
using HostKey = std::array<std::uint8_t, 17>;
HostKey HostOf(const IpAddress& address);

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
