// Options read with getopt_long, whose answers for a wrong option differ between C libraries.
#pragma once

#include <getopt.h>

#include <string_view>

namespace platform {

struct ReadOption {
    enum class Kind { Option, Wrong, End };
    Kind kind = Kind::End;
    // The option's code, or for a wrong one what getopt_long left in optopt: the code of a known
    // option given without its value or with a value it does not take, an unknown short option,
    // or 0 for an unknown long one.
    int code = 0;
    std::string_view value;
    // The argument that held the option, as written.
    std::string_view written;
};

// The next option of argv; optind and opterr are the caller's to set before the first call.
// glibc says '?' and MinGW ':' for a value given to an option that takes none ("--help=me"), and
// either may say ':' or '?' for a missing value: both are Wrong here, told apart by what the option
// takes.
inline ReadOption NextOption(int argc, char** argv, const char* shortOptions,
                             const option* longOptions) {
    const int code = getopt_long(argc, argv, shortOptions, longOptions, nullptr);
    ReadOption read;
    if (code == -1) {
        return read;
    }
    read.written = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (code == '?' || code == ':') {
        read.kind = ReadOption::Kind::Wrong;
        read.code = optopt;
        return read;
    }
    read.kind = ReadOption::Kind::Option;
    read.code = code;
    read.value = optarg != nullptr ? optarg : "";
    return read;
}

}  // namespace platform
