// File sizes as the lockstep exchange writes them in text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reads a size text that is a number and nothing else: leading blanks, an optional sign, then
// digits to its end, read as atoi would. None when anything else is in it, when it holds no digit,
// or when the value does not fit 64 bits: a ferry server takes any size the disk holds.
std::optional<std::int64_t> ParseSizeText(std::string_view text);

// The size as the protocol writes it: base-10 digits, a leading "-" when negative.
std::string SizeText(std::int64_t size);
