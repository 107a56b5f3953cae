#include "app/command_line.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "lockstep/protocol.h"
#include "platform/options.h"
#include "rules/addresses.h"

namespace {

constexpr int LargestPort = 65535;
constexpr int LongestIdleLimitSeconds = 24 * 60 * 60;

// Long options without a short form.
enum LongOnly : int {
    IdleLimitOption = 256,
    LargeFilesOption,
    AllowOption,
    LegacyOption,
    NameOption,
    ChecksumOption,
    SecretOption,
    SecretFileOption,
    NewSecretOption,
};

constexpr const char* ShortOptions = ":p:d:w:vkhV";

// getopt_long wants a mutable, zero-terminated table.
const option LongOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"directory", required_argument, nullptr, 'd'},
    {"idle-limit", required_argument, nullptr, IdleLimitOption},
    {"large-files", no_argument, nullptr, LargeFilesOption},
    {"verbose", no_argument, nullptr, 'v'},
    {"keep", no_argument, nullptr, 'k'},
    {"allow", required_argument, nullptr, AllowOption},
    {"window", required_argument, nullptr, 'w'},
    {"legacy", no_argument, nullptr, LegacyOption},
    {"name", required_argument, nullptr, NameOption},
    {"checksum", no_argument, nullptr, ChecksumOption},
    {"secret", optional_argument, nullptr, SecretOption},
    {"secret-file", required_argument, nullptr, SecretFileOption},
    {"new-secret", no_argument, nullptr, NewSecretOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// A whole number from low to high, written in plain decimal digits.
std::optional<int> NumberIn(std::string_view text, int low, int high) {
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

CommandLine Refused(std::string problem, std::string hint = {}) {
    CommandLine refused;
    refused.problem = std::move(problem);
    refused.hint = std::move(hint);
    return refused;
}

bool Usable(std::string_view address) { return ClassifyAddress(address) != AddressForm::Unusable; }

bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where "HOST:REST", as scp and nc write it, splits, when HOST is usable as an ADDRESS ("[v6]" in
// brackets); the first colon ends a name or an IPv4 address, the last one a port after them.
std::size_t ColonAfterHost(std::string_view address, bool portLast) {
    std::size_t colon = std::string_view::npos;
    if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        if (close != std::string_view::npos && address.substr(close + 1).starts_with(':')) {
            colon = close + 1;
        }
    } else {
        colon = portLast ? address.rfind(':') : address.find(':');
    }
    return colon != std::string_view::npos && Usable(address.substr(0, colon))
               ? colon
               : std::string_view::npos;
}

// The host in an operand written as for scp or nc, or "HOST" when none can be told.
std::string HostIn(std::string_view address) {
    if (Usable(address)) {
        return std::string(address);
    }
    const std::size_t colon = ColonAfterHost(address, false);
    return colon != std::string_view::npos ? std::string(address.substr(0, colon)) : "HOST";
}

// The hint for an ADDRESS written as another tool takes it; empty for any other.
std::string AddressFormHint(std::string_view address) {
    if (Usable(address)) {
        return {};
    }
    if (const std::size_t at = address.find('@'); at != std::string_view::npos) {
        return "a ferry server has no users: give just the host, as in ferry " +
               HostIn(address.substr(at + 1)) + " FILE...";
    }
    if (const std::size_t colon = ColonAfterHost(address, true);
        colon != std::string_view::npos && AllDigits(address.substr(colon + 1))) {
        return "give the port with -p, as in ferry -p " + std::string(address.substr(colon + 1)) +
               " " + std::string(address.substr(0, colon)) + " FILE...";
    }
    if (ColonAfterHost(address, false) != std::string_view::npos) {
        return "a ferry server stores each file in its own directory under the file's name: "
               "give just the host, as in ferry " +
               HostIn(address) + " FILE...";
    }
    return {};
}

const option* LongOptionOf(int code) {
    const option* entry =
        std::find_if(std::begin(LongOptions), std::end(LongOptions),
                     [code](const option& o) { return o.name != nullptr && o.val == code; });
    return entry == std::end(LongOptions) ? nullptr : entry;
}

// The option's names for messages: "-p/--port" or "--idle-limit".
std::string OptionName(const option& entry) {
    const std::string longName = std::string("--") + entry.name;
    return entry.val < IdleLimitOption
               ? "-" + std::string(1, static_cast<char>(entry.val)) + "/" + longName
               : longName;
}

// A wrong option, by its code (0 for an unknown long one, which is then the argument as written).
std::string WrongOption(int optionCode, std::string_view written) {
    if (const option* entry = optionCode != 0 ? LongOptionOf(optionCode) : nullptr) {
        return "option " + OptionName(*entry) +
               (entry->has_arg == no_argument ? " takes no value" : " needs a value");
    }
    if (optionCode != 0) {
        return "unknown option -" + std::string(1, static_cast<char>(optionCode));
    }
    return "unknown option " + std::string(written.substr(0, written.find('=')));
}

bool IsServerOption(int code) {
    return code == 'd' || code == 'v' || code == 'k' || code == AllowOption;
}

}  // namespace

std::string OperandHint(std::string_view address, std::string_view last, bool addressIsFile,
                        bool lastIsFile) {
    if (std::string hint = AddressFormHint(address); !hint.empty()) {
        return hint;
    }
    // Only a FILE first, or an address no name could be, makes a host name last look swapped.
    const AddressForm lastForm = ClassifyAddress(last);
    const bool lastLooksLikeAddress =
        lastForm == AddressForm::DottedDecimal || lastForm == AddressForm::IPv6 ||
        !AddressFormHint(last).empty() || (addressIsFile && lastForm == AddressForm::HostName);
    if (!last.empty() && !lastIsFile && (addressIsFile || !Usable(address)) &&
        lastLooksLikeAddress) {
        return "did you swap ADDRESS and FILE? The ADDRESS comes first: ferry ADDRESS FILE...";
    }
    return {};
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments, const FileTest& isFile) {
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv(copies.size() + 1, nullptr);
    std::transform(copies.begin(), copies.end(), argv.begin(),
                   [](std::string& argument) { return argument.data(); });
    const int argc = static_cast<int>(arguments.size());

    CommandLine line;
    Settings& settings = line.settings;
    bool help = false;
    bool version = false;
    // The first option given that only the server takes, as the user wrote it.
    std::string serverOption;
    bool windowGiven = false;
    bool nameGiven = false;
    bool checksumGiven = false;
    bool newSecret = false;
    // getopt keeps its place in globals: start afresh, and let it print nothing of its own.
    optind = 0;
    opterr = 0;
    for (;;) {
        const platform::ReadOption read =
            platform::NextOption(argc, argv.data(), ShortOptions, LongOptions);
        if (read.kind == platform::ReadOption::Kind::End) {
            break;
        }
        if (read.kind == platform::ReadOption::Kind::Wrong) {
            return Refused(WrongOption(read.code, read.written));
        }
        const int code = read.code;
        const std::string_view value = read.value;
        switch (code) {
        case 'p':
            if (std::optional<int> port = NumberIn(value, 1, LargestPort)) {
                settings.port = *port;
            } else {
                return Refused("the port must be a number from 1 to 65535, not '" +
                               std::string(value) + "'");
            }
            break;
        case 'd':
            if (value.empty()) {
                return Refused("the directory must not be empty");
            }
            settings.directory = value;
            break;
        case 'v':
            settings.verbose = true;
            break;
        case 'k':
            settings.keep = true;
            break;
        case AllowOption:
            if (std::optional<IpNetwork> network = ParseNetwork(value)) {
                settings.allowed.push_back(*network);
            } else {
                return Refused(
                    "--allow takes an ADDRESS[/BITS], such as 192.0.2.0/24 (BITS from 0 to 32) "
                    "or 2001:db8::/32 (0 to 128), not '" +
                    std::string(value) + "'");
            }
            break;
        case IdleLimitOption:
            if (std::optional<int> seconds = NumberIn(value, 1, LongestIdleLimitSeconds)) {
                settings.idleLimitSeconds = *seconds;
            } else {
                return Refused("the idle limit must be a number of seconds from 1 to 86400, not '" +
                               std::string(value) + "'");
            }
            break;
        case LargeFilesOption:
            settings.largeFiles = true;
            break;
        case 'w':
            if (std::optional<int> window = NumberIn(value, 1, LargestWindow)) {
                settings.window = *window;
                windowGiven = true;
            } else {
                return Refused("the window must be a number of chunks from 1 to " +
                               std::to_string(LargestWindow) + ", not '" + std::string(value) +
                               "'");
            }
            break;
        case LegacyOption:
            settings.legacy = true;
            break;
        case NameOption:
            // The server takes the last component of any name; one with a directory in it would
            // silently lose that directory.
            if (value.empty() || value.find_first_of("/\\") != std::string_view::npos) {
                return Refused("--name takes a file name without a directory, not '" +
                               std::string(value) + "'");
            }
            settings.name = value;
            nameGiven = true;
            break;
        case ChecksumOption:
            settings.checksum = true;
            checksumGiven = true;
            break;
        case SecretOption:
        case SecretFileOption:
            if (settings.secretFrom != Settings::SecretFrom::None) {
                return Refused("give the secret code one way: --secret or --secret-file");
            }
            if (code == SecretFileOption) {
                if (value.empty()) {
                    return Refused("--secret-file takes the path of a file that holds the code");
                }
                settings.secretFrom = Settings::SecretFrom::File;
            } else if (read.written.find('=') == std::string_view::npos) {
                settings.secretFrom = Settings::SecretFrom::Made;
            } else if (value.empty()) {
                return Refused("--secret= takes a code; --secret alone makes or asks for one");
            } else {
                settings.secretFrom = Settings::SecretFrom::CommandLine;
            }
            settings.secretGiven = value;
            break;
        case NewSecretOption:
            newSecret = true;
            break;
        case 'h':
            help = true;
            break;
        case 'V':
            version = true;
            break;
        default:
            return Refused(WrongOption(code, read.written));
        }
        if (serverOption.empty() && IsServerOption(code)) {
            serverOption = OptionName(*LongOptionOf(code));
        }
    }
    if (help) {
        line.action = CommandLine::Action::ShowHelp;
        return line;
    }
    if (version) {
        line.action = CommandLine::Action::ShowVersion;
        return line;
    }
    if (newSecret) {
        if (argc > optind || settings.secretFrom != Settings::SecretFrom::None) {
            return Refused("--new-secret prints a new code and takes nothing else");
        }
        line.action = CommandLine::Action::MakeSecret;
        return line;
    }
    if (settings.secretFrom != Settings::SecretFrom::None && settings.legacy) {
        return Refused(
            "a secret code needs ferry's own session, which --legacy turns off: the basic "
            "protocol proves nothing and seals nothing");
    }

    // getopt_long has moved the operands behind the options it found among them: they are taken
    // from its argv, not from the arguments as given.
    const std::vector<std::string> operands(argv.begin() + optind, argv.begin() + argc);
    if (operands.empty()) {
        if (settings.largeFiles) {
            return Refused("--large-files is for sending; the server takes large files anyway");
        }
        if (windowGiven) {
            return Refused("-w/--window is for sending; the server answers any window");
        }
        if (nameGiven) {
            return Refused("--name is for sending; the server stores each file under its name");
        }
        if (checksumGiven) {
            return Refused("--checksum is for sending; the client asks for the comparison");
        }
        line.action = CommandLine::Action::Serve;
        return line;
    }
    if (!serverOption.empty()) {
        return Refused(serverOption + " is for the server, which takes no ADDRESS");
    }
    const auto namesAFile = [&isFile](const std::string& operand) {
        return isFile && isFile(operand);
    };
    const std::string last = operands.size() > 1 ? operands.back() : std::string();
    std::string hint =
        OperandHint(operands[0], last, namesAFile(operands[0]), !last.empty() && namesAFile(last));
    if (operands.size() == 1) {
        return Refused("no FILE to send to " + operands[0], std::move(hint));
    }
    if (ClassifyAddress(operands[0]) == AddressForm::Unusable) {
        return Refused("'" + operands[0] +
                           "' is neither a dotted-decimal IPv4 address (four numbers from 0 to "
                           "255, such as 192.0.2.10), an IPv6 address (such as 2001:db8::1, "
                           "fe80::1%eth0 or [::1]) nor a host name",
                       std::move(hint));
    }
    // A host name that is also a file here, with no file last: sending could only fail.
    if (!hint.empty()) {
        return Refused(
            "'" + operands[0] + "' is a file here, and there is no file '" + last + "' to send",
            std::move(hint));
    }
    settings.address = operands[0];
    settings.files.assign(operands.begin() + 1, operands.end());
    const bool readsStandardInput = std::find(settings.files.begin(), settings.files.end(),
                                              StandardInputOperand) != settings.files.end();
    if (nameGiven && settings.files.size() > 1) {
        return Refused("--name names one FILE, and " + std::to_string(settings.files.size()) +
                       " are given");
    }
    if (readsStandardInput && !nameGiven) {
        return Refused("standard input (-) has no name of its own: give one with --name=NAME");
    }
    if (readsStandardInput && settings.legacy) {
        return Refused(
            "standard input (-) goes only in a ferry server's own session, which --legacy turns "
            "off: its size is known only at its end");
    }
    line.action = CommandLine::Action::Send;
    return line;
}

const char* UsageText() {
    static_assert(LargestWindow == 8192, "the text names the largest window");
    return "usage: ferry [-p PORT] [-d DIR] [-v] [-k] [--allow=ADDRESS[/BITS]]...\n"
           "             [--idle-limit=SECONDS] [--legacy] [--secret | --secret-file=PATH]\n"
           "       ferry [-p PORT] [--idle-limit=SECONDS] [--legacy] [--large-files] [-w N]\n"
           "             [--name=NAME] [--checksum] [--secret | --secret-file=PATH]\n"
           "             ADDRESS FILE...\n"
           "       ferry --new-secret\n"
           "\n"
           "Without ADDRESS, ferry is a server: it receives files into DIR, or into the\n"
           "working directory, from one client at a time until it is stopped. With ADDRESS,\n"
           "it sends each FILE to the server there, under the FILE's base name; a folder\n"
           "goes with all it holds, as DIR/FOLDER/...; '-' sends standard input under\n"
           "--name. Two ferry ends speak ferry's own session: files back to back in one\n"
           "stream, each checked by its hash; a file the server holds with the same size\n"
           "and time is not sent again, and one whose transfer broke off goes on from where\n"
           "it stopped when it is sent again. A server that follows only the basic protocol\n"
           "is spoken to in lockstep, as ever, and gets plain files only.\n"
           "\n"
           "  -p, --port=PORT           TCP port, 1 to 65535 (default 27015)\n"
           "  -d, --directory=DIR       server: store the files in DIR\n"
           "  -v, --verbose             server: one line on standard error for each\n"
           "                            connection and file: time, client, what happened\n"
           "  -k, --keep                server: never replace a file; store it as\n"
           "                            'NAME (1).EXT', 'NAME (2).EXT' ... instead\n"
           "      --allow=ADDRESS[/BITS]\n"
           "                            server: serve only clients from this IPv4 or IPv6\n"
           "                            network (repeatable); close other connections\n"
           "      --idle-limit=SECONDS  give up on a connection silent this long\n"
           "                            (default 60)\n"
           "      --name=NAME           send the one FILE under NAME\n"
           "      --checksum            skip a file the server holds only when its content\n"
           "                            hashes the same, not when its size and time agree\n"
           "      --secret              a server makes a secret code and shows it once;\n"
           "                            a client asks for one at the terminal. With a\n"
           "                            code, a server serves only clients that prove\n"
           "                            they hold it, and all that follows is encrypted\n"
           "      --secret-file=PATH    read the code from PATH, a file only its owner\n"
           "                            may read; or set FERRY_SECRET. --secret=CODE\n"
           "                            works too, but others on this machine see it\n"
           "      --new-secret          print a new code and exit\n"
           "      --legacy              speak only the basic lockstep protocol: a client\n"
           "                            sends no hello, a server answers one as such a\n"
           "                            server does\n"
           "      --large-files         in lockstep, also send files of 2 GiB or more,\n"
           "                            for ferry servers only: others read 32-bit sizes\n"
           "  -w, --window=N            in lockstep, send up to N chunks ahead of their\n"
           "                            answers, 1 to 8192 (default 1); faster where a\n"
           "                            round trip is long; ferry's own session needs none\n"
           "  -h, --help                show this help and exit\n"
           "  -V, --version             show the version and exit\n"
           "\n"
           "ADDRESS is a dotted-decimal IPv4 address, an IPv6 address (a link-local one\n"
           "with its zone, as fe80::1%eth0; brackets allowed, as [::1]) or a host name.\n";
}

std::string VersionText() { return std::string("ferry ") + FERRY_VERSION; }
