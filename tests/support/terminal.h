// A program's standard error on a terminal, as a person sees it: script gives it a
// pseudo-terminal and records what the terminal showed.
#pragma once

#include <string>
#include <vector>

namespace harness {

// The text a terminal shows, without the control sequences that move its cursor: Wine's console
// redraws a Windows program's line with them. A move to the right stands for the blanks it passes,
// so that the text keeps the columns it takes on the terminal.
std::string WithoutControlSequences(const std::string& screen);

// The words as one line for sh, each in single quotes.
std::string ShellQuoted(const std::vector<std::string>& words);

struct TerminalRun {
    int exit = -1;
    // What the terminal showed, without control sequences; and standard output, kept apart.
    std::string screen;
    std::string output;
};

// Runs the command in directory with its standard error on a terminal of the given columns and
// its standard output in a file; both files are removed again.
TerminalRun RunOnTerminal(const std::string& directory, const std::vector<std::string>& command,
                          int columns = 120);

}  // namespace harness
