#pragma once

// Writes one console line to standard output and flushes it at once: a server runs until it is
// killed, and whoever reads its output through a pipe must see each line as it happens.
[[gnu::format(printf, 1, 2)]] void Report(const char* format, ...);
// Writes to standard error, the same way, what failed and why, or what the program waits for.
[[gnu::format(printf, 1, 2)]] void Explain(const char* format, ...);
