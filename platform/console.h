// The console and the command line, as each system hands them over.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The program's arguments in UTF-8, whatever the system's own encoding of its command line.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// Overwrites in place what follows prefix in each argument before a lone "--", once the arguments
// have been read, so that other users no longer find it in the process's command line
// (/proc/PID/cmdline, ps). Nothing on Windows, where only the same user and administrators can
// read another process's command line.
void HideArgumentValues(int argc, char** argv, std::string_view prefix);
// Whether the stream writes to a terminal (and so may show a self-updating line).
bool IsTerminal(std::FILE* stream);
// The columns of the terminal or console that the stream writes to, or DefaultTerminalWidth when
// it does not say (no terminal, or one that was never given a size).
int TerminalWidth(std::FILE* stream);
inline constexpr int DefaultTerminalWidth = 80;
// Readies the terminal that the stream writes to for the erase-line control (ESC [K) and the
// cursor moves of ECMA-48; false where it does not take them (an old Windows console), which then
// needs a line overwritten with blanks instead.
bool EnableLineControls(std::FILE* stream);
// Whether the terminal's size has changed since the last call; the first call starts watching.
// Windows says no: its console is measured afresh at each redraw instead.
bool TakeTerminalResize();
// Tells the stop handler whether a self-updating line is on standard error now, so that a stop
// request clears it before the process ends instead of leaving the shell's prompt glued to it.
void NoteStatusLine(bool shown);
// Writes UTF-8 text to the stream. A Windows console gets it as characters, so that names in any
// script show as they are, whatever its code page.
bool WriteText(std::FILE* stream, std::string_view text);
// Shows the prompt on the terminal and reads one line typed there without showing it, as for a
// password; none when there is no terminal to ask at.
std::optional<std::string> AskWithoutEcho(const char* prompt);

}  // namespace platform
