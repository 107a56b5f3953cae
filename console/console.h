#pragma once

#include <string_view>

// Writes one console line to standard output and flushes it at once: a server runs until it is
// killed, and whoever reads its output through a pipe must see each line as it happens.
[[gnu::format(printf, 1, 2)]] void Report(const char* format, ...);
// Writes to standard error, the same way, what failed and why, or what the program waits for.
[[gnu::format(printf, 1, 2)]] void Explain(const char* format, ...);

// Shows line as the one self-updating line on standard error, a terminal terminalWidth columns
// wide (the width that line was made for), in place of the one shown before. Report and Explain
// clear it before they write, so no other line is ever glued to it.
void ShowStatus(std::string_view line, int terminalWidth);
// Clears the self-updating line, if one is shown.
void ClearStatus();
