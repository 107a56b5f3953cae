#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/settings.h"

struct CommandLine {
    enum class Action { Serve, Send, ShowHelp, ShowVersion, MakeSecret, Refuse };
    Action action = Action::Refuse;
    Settings settings;
    // Why the command line was refused, in one line.
    std::string problem;
    // What the user probably meant, in one line; empty when nothing fits.
    std::string hint;
};

// Whether an operand names an existing file; the parser reads no file of its own.
using FileTest = std::function<bool(const std::string&)>;

// Reads the arguments (the program's name first) in the conventions of POSIX utilities with GNU
// long options. isFile, when given, lets it tell a FILE given in the ADDRESS's place.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                             const FileTest& isFile = {});

// A hint for an ADDRESS written as for scp or nc (HOST:PORT, user@HOST, HOST:/path) or for
// operands given in the wrong order (a FILE first, an address last); empty when none fits.
std::string OperandHint(std::string_view address, std::string_view last, bool addressIsFile,
                        bool lastIsFile);

// The synopsis and the options, for --help.
const char* UsageText();
// "ferry VERSION".
std::string VersionText();
