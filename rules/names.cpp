#include "rules/names.h"

#include <algorithm>
#include <iterator>

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Device names that Windows resolves in every directory, with or without an extension.
constexpr std::string_view DeviceNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
// These take one digit from 1 to 9 after them, or a superscript one, two or three.
constexpr std::string_view NumberedDeviceNames[] = {"COM", "LPT"};
// The superscript digits in UTF-8, and as the single bytes of code page 1252, in which Windows
// reads a name that is not UTF-8.
constexpr std::string_view SuperscriptDigits[] = {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3",
                                                  "\xb9",     "\xb2",     "\xb3"};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameLetters(std::string_view text, std::string_view upperCase) {
    return text.size() == upperCase.size() &&
           std::equal(text.begin(), text.end(), upperCase.begin(),
                      [](char c, char u) { return Upper(c) == u; });
}

// Whether the name, up to its first dot and without the spaces before it, names a device.
bool IsDeviceName(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    auto isStem = [&](std::string_view device) { return SameLetters(stem, device); };
    if (std::any_of(std::begin(DeviceNames), std::end(DeviceNames), isStem)) {
        return true;
    }
    const std::string_view number = stem.size() > 3 ? stem.substr(3) : std::string_view();
    const bool numbered = (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
                          std::find(std::begin(SuperscriptDigits), std::end(SuperscriptDigits),
                                    number) != std::end(SuperscriptDigits);
    auto isNumbered = [&](std::string_view device) {
        return SameLetters(stem.substr(0, 3), device);
    };
    return numbered &&
           std::any_of(std::begin(NumberedDeviceNames), std::end(NumberedDeviceNames), isNumbered);
}

// Characters no Windows file name may hold; a colon would name an alternate data stream.
bool IsForbiddenOnWindows(char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

}  // namespace

namespace {

std::optional<std::string> StoredComponent(std::string_view name, FileNameRules rules) {
    name = BaseName(name);
    if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') {
        name.remove_prefix(2);
    }
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    if (rules == FileNameRules::Windows && IsReservedOnWindows(name)) {
        return std::nullopt;
    }
    return std::string(name);
}

}  // namespace

std::optional<std::string> StoredName(std::string_view nameField, FileNameRules rules) {
    if (nameField.size() >= NameFieldSize) {
        return std::nullopt;
    }
    // The zeros already in the field end the name, wherever the first one is.
    return StoredComponent(nameField.substr(0, nameField.find('\0')), rules);
}

std::optional<std::string> StoredSessionName(std::string_view name, FileNameRules rules) {
    if (name.size() > LongestSessionName || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return StoredComponent(name, rules);
}

std::optional<std::vector<std::string>> StoredPath(std::string_view path, FileNameRules rules) {
    if (path.empty() || path.size() > LongestSessionPath ||
        path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string> components;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(start, slash - start);
        // Each component is stored as it stands: one that the rules would change is refused, and
        // so is a drive prefix anywhere, which a Windows client would have meant as one.
        if (component.size() > LongestSessionName ||
            (component.size() >= 2 && IsAsciiLetter(component[0]) && component[1] == ':') ||
            StoredComponent(component, rules) != component) {
            return std::nullopt;
        }
        components.emplace_back(component);
        if (slash == std::string_view::npos) {
            return components;
        }
        start = slash + 1;
    }
}

std::optional<std::string> SameFileKey(std::string_view name) {
    // Where a Windows server stores the name at all, it stores it as a POSIX server does; the
    // longer names of ferry's own session included.
    std::optional<std::string> stored = StoredSessionName(name, FileNameRules::Posix);
    if (!stored) {
        return std::nullopt;
    }
    return UpperCase(*stored);
}

namespace {

// The upper-case letter of a code point below U+0800, or the code point itself.
unsigned UpperOf(unsigned point) {
    // Where lower and upper case alternate in pairs, which of the two comes first.
    auto pairs = [point](unsigned first, unsigned last, bool upperEven) {
        return point >= first && point <= last && (point % 2 == 0) != upperEven;
    };
    if ((point >= 0xE0 && point <= 0xFE && point != 0xF7) ||
        (point >= 0x3B1 && point <= 0x3CB && point != 0x3C2) ||
        (point >= 0x430 && point <= 0x44F)) {
        return point - 0x20;
    }
    if (point == 0xFF) {
        return 0x178;
    }
    if (point == 0x3C2) {  // the final sigma
        return 0x3A3;
    }
    if (point >= 0x450 && point <= 0x45F) {
        return point - 0x50;
    }
    // Dotless i (U+0131) has no pair of its own.
    if ((pairs(0x100, 0x137, true) && point != 0x131) || pairs(0x139, 0x148, false) ||
        pairs(0x14A, 0x177, true) || pairs(0x179, 0x17E, false) || pairs(0x460, 0x481, true) ||
        pairs(0x48A, 0x4BF, true)) {
        return point - 1;
    }
    return point;
}

}  // namespace

std::string UpperCase(std::string_view name) {
    std::string upper;
    upper.reserve(name.size());
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto byte = static_cast<unsigned char>(name[at]);
        const auto next = at + 1 < name.size() ? static_cast<unsigned char>(name[at + 1]) : 0U;
        // Every letter with a case below U+0800 is one lead byte and one continuation byte.
        if (byte >= 0xC2 && byte <= 0xDF && (next & 0xC0U) == 0x80) {
            const unsigned point = UpperOf((byte & 0x1FU) << 6 | (next & 0x3FU));
            upper += static_cast<char>(0xC0U | point >> 6);
            upper += static_cast<char>(0x80U | (point & 0x3FU));
            ++at;
        } else {
            upper += Upper(name[at]);
        }
    }
    return upper;
}

std::string SessionPathKey(std::string_view path, FileNameRules rules) {
    return rules == FileNameRules::Windows ? UpperCase(path) : std::string(path);
}

bool IsReservedOnWindows(std::string_view name) {
    if (std::any_of(name.begin(), name.end(), IsForbiddenOnWindows)) {
        return true;
    }
    // Windows drops trailing dots and spaces, so such a name would land on another file's name.
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        return true;
    }
    return IsDeviceName(name);
}

std::string_view BaseName(std::string_view path) {
    std::size_t position = path.size();
    while (position > 0 && !IsSeparator(path[position - 1])) {
        --position;
    }
    return path.substr(position);
}
