/*
 * Runs a command under script, which records its standard error from a pseudo-terminal while its
 * standard output goes to a file. RunOnTerminal quotes the command into one shell line, waits for
 * script to end, and only then reads both files from the working directory, stripping control
 * sequences from the recording.
 */
#include "tests/support/terminal.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "tests/support/harness.h"

namespace harness {

std::string WithoutControlSequences(const std::string& screen) {
    std::string text;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
            const std::size_t parameters = i + 2;
            i = parameters;
            while (i < screen.size() && !(screen[i] >= '@' && screen[i] <= '~')) {
                ++i;
            }
            if (i < screen.size() && screen[i] == 'C') {
                // Stays 1 when the sequence has no number, as in ESC [ C; ESC [ 12 C gives 12
                // blanks.
                std::size_t columns = 1;
                std::from_chars(screen.data() + parameters, screen.data() + i, columns);
                text.append(columns, ' ');
            }
            // Here i stands on the sequence's last byte, which the loop's own step passes.
            continue;
        }
        text += screen[i];
    }
    return text;
}

std::string ShellQuoted(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "'" : " '") + word + "'";
    }
    return line;
}

TerminalRun RunOnTerminal(const std::string& directory, const std::vector<std::string>& command,
                          int columns) {
    const std::filesystem::path where(directory);
    SpawnOptions options;
    options.workingDirectory = directory;
    const std::string line =
        "stty cols " + std::to_string(columns) + " && " + ShellQuoted(command) + " > .terminal-out";
    // With -e, script exits with the command's own status.
    Process terminal({"script", "-qec", line, ".typescript"}, options);
    TerminalRun run;
    run.exit = terminal.WaitForExit().value_or(-1);
    run.screen = WithoutControlSequences(ReadFile(where / ".typescript"));
    run.output = ReadFile(where / ".terminal-out");
    std::filesystem::remove(where / ".typescript");
    std::filesystem::remove(where / ".terminal-out");
    return run;
}

}  // namespace harness
