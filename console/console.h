#pragma once

#include <string>
#include <string_view>

// What the console carries besides what failed, chosen once at the start, before any line.
struct ConsoleChoice {
    // The console lines on standard output; off for -q and --json, which move the lines that say
    // what failed to standard error and drop the others.
    bool consoleLines = true;
    // Lines for a person on standard error: at a terminal, or anywhere with -v; never with -q.
    bool personLines = false;
    // The self-updating line, at a terminal only; never with -q.
    bool statusLine = true;
    // What the program waits for, on standard error; not with -q.
    bool notices = true;
};
// Until chosen: every console line, and lines for a person only at a terminal.
void ChooseConsole(const ConsoleChoice& choice);
bool PersonLinesShown();

// Writes one console line to standard output and flushes it at once: a server runs until it is
// killed, and whoever reads its output through a pipe must see each line as it happens. A line
// that says what failed: with the console lines off, it goes to standard error instead.
[[gnu::format(printf, 1, 2)]] void Report(const char* format, ...);
// A console line of progress ("Connected to server...", "File Sent............."): none with the
// console lines off.
[[gnu::format(printf, 1, 2)]] void ReportProgress(const char* format, ...);
// A whole line of JSON on standard output, for --json.
void WriteJsonLine(const std::string& line);
// A line for a person on standard error, when those are shown.
[[gnu::format(printf, 1, 2)]] void Tell(const char* format, ...);
// What the program waits for, on standard error, unless only errors are to be said.
[[gnu::format(printf, 1, 2)]] void Notice(const char* format, ...);
// Writes to standard error, the same way, what failed and why, or what the program waits for.
[[gnu::format(printf, 1, 2)]] void Explain(const char* format, ...);

// Shows line as the one self-updating line on standard error, a terminal terminalWidth columns
// wide (the width that line was made for), in place of the one shown before. Report and Explain
// clear it before they write, so no other line is ever glued to it.
void ShowStatus(std::string_view line, int terminalWidth);
// Clears the self-updating line, if one is shown.
void ClearStatus();
