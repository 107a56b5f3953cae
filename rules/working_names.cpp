/*
 * Builds and recognises the names of working files, which share one prefix and differ in their
 * suffix and in the number of digits between. The writers produce lower-case hexadecimal and the
 * exact checks accept nothing else. Temporary and partial names differ only in length, 16 digits
 * against 32, so neither check takes the other's names. IsServersOwnName is looser: it ignores
 * case and whatever stands in the middle.
 */
#include "rules/working_names.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::string_view TemporaryPrefix = ".ferry-";
constexpr std::string_view TemporarySuffix = ".part";
constexpr std::string_view ProbeSuffix = ".probe";

constexpr std::size_t RandomDigits = 16;

// Zero padding keeps the width fixed, so 255 gives "00000000000000ff"; the extra char holds
// snprintf's terminator.
std::string SixteenHexDigits(std::uint64_t number) {
    char digits[RandomDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
    return digits;
}

}  // namespace

std::string KeptName(std::string_view name, int number) {
    if (number == 0) {
        return std::string(name);
    }
    std::size_t dot = name.rfind('.');
    // With no extension to keep, dot moves to the end and the second substr below is empty. Only
    // the last dot counts: "a.tar.gz" with 1 becomes "a.tar (1).gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        dot = name.size();
    }
    return std::string(name.substr(0, dot)) + " (" + std::to_string(number) + ")" +
           std::string(name.substr(dot));
}

std::string TemporaryFileName(std::uint64_t random) {
    return std::string(TemporaryPrefix) + SixteenHexDigits(random) + std::string(TemporarySuffix);
}

namespace {

// Whether the name is the prefix, exactly so many lower-case hexadecimal digits and the suffix.
bool IsWorkingName(std::string_view name, std::size_t digitCount) {
    // An exact size, 28 characters for 16 digits, also keeps prefix and suffix from overlapping.
    if (name.size() != TemporaryPrefix.size() + digitCount + TemporarySuffix.size() ||
        !name.starts_with(TemporaryPrefix) || !name.ends_with(TemporarySuffix)) {
        return false;
    }
    const std::string_view digits = name.substr(TemporaryPrefix.size(), digitCount);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool IsTemporaryFileName(std::string_view name) { return IsWorkingName(name, RandomDigits); }

std::string PartialFileName(const std::array<std::uint8_t, 16>& identity) {
    std::string name(TemporaryPrefix);
    for (const std::uint8_t byte : identity) {
        // High half first, so 0xa3 is written "a3".
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 0xF];
    }
    return name + std::string(TemporarySuffix);
}

bool IsPartialFileName(std::string_view name) { return IsWorkingName(name, 2 * RandomDigits); }

std::string ProbeFileName(std::uint64_t random) {
    return std::string(TemporaryPrefix) + SixteenHexDigits(random) + std::string(ProbeSuffix);
}

bool IsServersOwnName(std::string_view name) {
    std::string lower(name);
    // Folds ASCII letters only, whatever the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const std::string_view folded(lower);
    return folded.starts_with(TemporaryPrefix) &&
           (folded.ends_with(TemporarySuffix) || folded.ends_with(ProbeSuffix));
}
