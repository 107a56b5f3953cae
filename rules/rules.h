#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which file names the receiving system can store as plain files of its directory.
enum class FileNameRules {
    Posix,
    // Windows also reads device names, streams and names that it would change as something else.
    Windows,
};

// The name a server stores an announced name under: its final component, without a drive prefix.
// None when that is unusable: empty, "." or "..", a name the rules reserve, or a name that fills
// the whole name field and so may have been cut off.
std::optional<std::string> StoredName(std::string_view nameField, FileNameRules rules);
// The longest name that ferry's own session carries: what the usual file systems take as one
// component.
inline constexpr std::size_t LongestSessionName = 255;
// The same for a name that came with its length, in ferry's own session: none also for a name of
// more than LongestSessionName bytes or with a zero byte in it, which no file system stores.
std::optional<std::string> StoredSessionName(std::string_view name, FileNameRules rules);

// The longest path that ferry's own session carries, all its components and separators.
inline constexpr std::size_t LongestSessionPath = 4096;
// The components of a path that a client proposes under the server's directory, joined by "/":
// none when any component is empty, "." or "..", holds a backslash or a zero byte, is longer
// than LongestSessionName, begins with a drive ("C:") or is a name the rules reserve, or
// when the whole is longer than LongestSessionPath. Nothing in it can lead outside the directory.
std::optional<std::vector<std::string>> StoredPath(std::string_view path, FileNameRules rules);

// What two announced names share when some server would store them as one file: the stored name
// (a drive prefix dropped, as every server drops it) in one case, since a Windows server ignores
// case. None for a name that no server stores.
std::optional<std::string> SameFileKey(std::string_view name);

// The name in upper case, as a file system that ignores case compares names: ASCII and the
// letters of UTF-8's two-byte range (Latin-1, Latin Extended-A, Greek, Cyrillic) that have one
// upper-case letter; all other bytes as they are.
std::string UpperCase(std::string_view name);

// Whether Windows would take the name for something other than a plain file in the directory: a
// device (CON, NUL, COM1 ...), a stream (a colon), another name (a trailing dot or space), or a
// name it forbids (< > " | ? * / \ and control characters).
bool IsReservedOnWindows(std::string_view name);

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

// The part of a path after its last slash or backslash: the name a client announces.
std::string_view BaseName(std::string_view path);

// Reads a size text that is a number and nothing else: leading blanks, an optional sign, then
// digits to its end, read as atoi would. None when anything else is in it, when it holds no digit,
// or when the value does not fit 64 bits: a ferry server takes any size the disk holds.
std::optional<std::int64_t> ParseSizeText(std::string_view text);

// The size as the protocol writes it: base-10 digits, a leading "-" when negative.
std::string SizeText(std::int64_t size);
