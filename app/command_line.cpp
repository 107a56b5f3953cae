#include "app/command_line.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lockstep/protocol.h"
#include "platform/options.h"
#include "rules/addresses.h"
#include "rules/names.h"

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
    MaxClientsOption,
    JsonOption,
    IntoOption,
    OnceOption,
};

constexpr const char* ShortOptions = ":p:d:w:vqnkhV";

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

// A refused value: what is wrong with it, in one line.
using Problem = std::optional<std::string>;

using Setter = Problem (*)(Settings&, const platform::ReadOption&);

// Who takes an option: both ends, only the server, or only a sending client.
enum class Takes { Both, Server, Sending };

struct OptionRule {
    const char* name;
    // Whether it takes a value, as getopt_long reads it.
    int argument;
    // The short option's letter, or one of LongOnly.
    int code;
    Takes takes;
    // What the option sets in the settings; none for one that is only remembered as given.
    Setter set;
    // For an option only sending takes: why the server has no use for it.
    const char* serverNeedsNone;
};

template <bool Settings::*Flag>
Problem Raise(Settings& settings, const platform::ReadOption& /*read*/) {
    settings.*Flag = true;
    return std::nullopt;
}

Problem SetPort(Settings& settings, const platform::ReadOption& read) {
    const std::optional<int> port = NumberIn(read.value, 1, LargestPort);
    if (!port) {
        return "the port must be a number from 1 to 65535, not '" + std::string(read.value) + "'";
    }
    settings.port = *port;
    return std::nullopt;
}

Problem SetDirectory(Settings& settings, const platform::ReadOption& read) {
    if (read.value.empty()) {
        return "the directory must not be empty";
    }
    settings.directory = read.value;
    return std::nullopt;
}

Problem AddAllowed(Settings& settings, const platform::ReadOption& read) {
    const std::optional<IpNetwork> network = ParseNetwork(read.value);
    if (!network) {
        return "--allow takes an ADDRESS[/BITS], such as 192.0.2.0/24 (BITS from 0 to 32) "
               "or 2001:db8::/32 (0 to 128), not '" +
               std::string(read.value) + "'";
    }
    settings.allowed.push_back(*network);
    return std::nullopt;
}

Problem SetIdleLimit(Settings& settings, const platform::ReadOption& read) {
    const std::optional<int> seconds = NumberIn(read.value, 1, LongestIdleLimitSeconds);
    if (!seconds) {
        return "the idle limit must be a number of seconds from 1 to 86400, not '" +
               std::string(read.value) + "'";
    }
    settings.idleLimitSeconds = *seconds;
    return std::nullopt;
}

Problem SetMaxClients(Settings& settings, const platform::ReadOption& read) {
    const std::optional<int> clients = NumberIn(read.value, 1, LargestMaxClients);
    if (!clients) {
        return "--max-clients takes a number of clients from 1 to " +
               std::to_string(LargestMaxClients) + ", not '" + std::string(read.value) + "'";
    }
    settings.maxClients = *clients;
    return std::nullopt;
}

Problem SetWindow(Settings& settings, const platform::ReadOption& read) {
    const std::optional<int> window = NumberIn(read.value, 1, LargestWindow);
    if (!window) {
        return "the window must be a number of chunks from 1 to " + std::to_string(LargestWindow) +
               ", not '" + std::string(read.value) + "'";
    }
    settings.window = *window;
    return std::nullopt;
}

Problem SetName(Settings& settings, const platform::ReadOption& read) {
    // The server takes the last component of any name; one with a directory in it would silently
    // lose that directory.
    if (read.value.empty() || read.value.find_first_of("/\\") != std::string_view::npos) {
        return "--name takes a file name without a directory, not '" + std::string(read.value) +
               "'";
    }
    settings.name = read.value;
    return std::nullopt;
}

Problem SetInto(Settings& settings, const platform::ReadOption& read) {
    std::string_view folder = read.value;
    while (folder.size() > 1 && folder.ends_with('/')) {
        folder.remove_suffix(1);
    }
    // The server holds it to the rules of any path proposed; refused here, nothing is sent.
    if (!StoredPath(folder, FileNameRules::Posix)) {
        return "--into takes a folder under the server's directory, such as photos or "
               "photos/2026: no empty, '.' or '..' part, and no leading '/', not '" +
               std::string(read.value) + "'";
    }
    settings.into = folder;
    return std::nullopt;
}

Problem SetSecret(Settings& settings, const platform::ReadOption& read) {
    if (settings.secretFrom != Settings::SecretFrom::None) {
        return "give the secret code one way: --secret or --secret-file";
    }
    if (read.code == SecretFileOption) {
        if (read.value.empty()) {
            return "--secret-file takes the path of a file that holds the code";
        }
        settings.secretFrom = Settings::SecretFrom::File;
    } else if (read.written.find('=') == std::string_view::npos) {
        settings.secretFrom = Settings::SecretFrom::Made;
    } else if (read.value.empty()) {
        return "--secret= takes a code; --secret alone makes or asks for one";
    } else {
        settings.secretFrom = Settings::SecretFrom::CommandLine;
    }
    settings.secretGiven = read.value;
    return std::nullopt;
}

// The sending options come in the order in which a server refuses them.
// clang-format off
const OptionRule Options[] = {
    {"port",         required_argument,  'p',               Takes::Both,
     SetPort, nullptr},
    {"directory",    required_argument,  'd',               Takes::Server,
     SetDirectory, nullptr},
    {"idle-limit",   required_argument,  IdleLimitOption,   Takes::Both,
     SetIdleLimit, nullptr},
    {"large-files",  no_argument,        LargeFilesOption,  Takes::Sending,
     Raise<&Settings::largeFiles>, "the server takes large files anyway"},
    {"quiet",        no_argument,        'q',               Takes::Sending,
     Raise<&Settings::quiet>, "the server's lines are its record; --json gives them to scripts"},
    {"dry-run",      no_argument,        'n',               Takes::Sending,
     Raise<&Settings::dryRun>, "the client asks what would be sent"},
    {"into",         required_argument,  IntoOption,        Takes::Sending,
     SetInto, "the client chooses the folder for its files"},
    {"verbose",      no_argument,        'v',               Takes::Both,
     Raise<&Settings::verbose>, nullptr},
    {"json",         no_argument,        JsonOption,        Takes::Both,
     Raise<&Settings::json>, nullptr},
    {"once",         no_argument,        OnceOption,        Takes::Server,
     Raise<&Settings::once>, nullptr},
    {"keep",         no_argument,        'k',               Takes::Server,
     Raise<&Settings::keep>, nullptr},
    {"allow",        required_argument,  AllowOption,       Takes::Server,
     AddAllowed, nullptr},
    {"max-clients",  required_argument,  MaxClientsOption,  Takes::Server,
     SetMaxClients, nullptr},
    {"window",       required_argument,  'w',               Takes::Sending,
     SetWindow, "the server answers any window"},
    {"legacy",       no_argument,        LegacyOption,      Takes::Both,
     Raise<&Settings::legacy>, nullptr},
    {"name",         required_argument,  NameOption,        Takes::Sending,
     SetName, "the server stores each file under its name"},
    {"checksum",     no_argument,        ChecksumOption,    Takes::Sending,
     Raise<&Settings::checksum>, "the client asks for the comparison"},
    {"secret",       optional_argument,  SecretOption,      Takes::Both,
     SetSecret, nullptr},
    {"secret-file",  required_argument,  SecretFileOption,  Takes::Both,
     SetSecret, nullptr},
    {"new-secret",   no_argument,        NewSecretOption,   Takes::Both,
     nullptr, nullptr},
    {"help",         no_argument,        'h',               Takes::Both,
     nullptr, nullptr},
    {"version",      no_argument,        'V',               Takes::Both,
     nullptr, nullptr},
};
// clang-format on

// The options as getopt_long takes them, zero-terminated.
const std::vector<option>& LongOptions() {
    static const std::vector<option> entries = [] {
        std::vector<option> table;
        std::transform(std::begin(Options), std::end(Options), std::back_inserter(table),
                       [](const OptionRule& rule) {
                           return option{rule.name, rule.argument, nullptr, rule.code};
                       });
        table.push_back({nullptr, 0, nullptr, 0});
        return table;
    }();
    return entries;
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

const OptionRule* RuleOf(int code) {
    const OptionRule* rule = std::find_if(std::begin(Options), std::end(Options),
                                          [code](const OptionRule& r) { return r.code == code; });
    return rule == std::end(Options) ? nullptr : rule;
}

// The option's names for messages: "-p/--port" or "--idle-limit".
std::string OptionName(const OptionRule& rule) {
    const std::string longName = std::string("--") + rule.name;
    return rule.code < IdleLimitOption
               ? "-" + std::string(1, static_cast<char>(rule.code)) + "/" + longName
               : longName;
}

// A wrong option, by its code (0 for an unknown long one, which is then the argument as written),
// with what the user probably meant.
CommandLine WrongOption(int optionCode, std::string_view written) {
    if (const OptionRule* rule = optionCode != 0 ? RuleOf(optionCode) : nullptr) {
        return Refused("option " + OptionName(*rule) +
                       (rule->argument == no_argument ? " takes no value" : " needs a value"));
    }
    const std::string wrong = optionCode != 0 ? "-" + std::string(1, static_cast<char>(optionCode))
                                              : std::string(written.substr(0, written.find('=')));
    // What scp and rsync need for a folder, ferry does for every folder it is given.
    static const std::string_view folderOptions[] = {"-r", "-a", "-R", "--recursive", "--archive"};
    std::string hint;
    if (std::find(std::begin(folderOptions), std::end(folderOptions), wrong) !=
        std::end(folderOptions)) {
        hint = "folders need no option: ferry ADDRESS FOLDER sends the folder with all it holds";
    }
    return Refused("unknown option " + wrong, std::move(hint));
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

namespace {

bool Given(const std::vector<int>& given, int code) {
    return std::find(given.begin(), given.end(), code) != given.end();
}

// Reads the options into the settings, and their codes in the order given into given; the refusal
// of the first one refused.
std::optional<CommandLine> ReadOptions(int argc, char** argv, Settings& settings,
                                       std::vector<int>& given) {
    // getopt keeps its place in globals: start afresh, and let it print nothing of its own.
    optind = 0;
    opterr = 0;
    for (;;) {
        const platform::ReadOption read =
            platform::NextOption(argc, argv, ShortOptions, LongOptions().data());
        if (read.kind == platform::ReadOption::Kind::End) {
            return std::nullopt;
        }
        const OptionRule* rule =
            read.kind == platform::ReadOption::Kind::Wrong ? nullptr : RuleOf(read.code);
        if (rule == nullptr) {
            return WrongOption(read.code, read.written);
        }
        if (rule->set != nullptr) {
            if (Problem problem = rule->set(settings, read)) {
                return Refused(std::move(*problem));
            }
        }
        given.push_back(read.code);
    }
}

// Settles a line that asks for help, the version or a new code, which take nothing else; false
// for any other line.
bool SettledAlone(CommandLine& line, const std::vector<int>& given, bool operandsGiven) {
    if (Given(given, 'h')) {
        line.action = CommandLine::Action::ShowHelp;
    } else if (Given(given, 'V')) {
        line.action = CommandLine::Action::ShowVersion;
    } else if (!Given(given, NewSecretOption)) {
        return false;
    } else if (operandsGiven || line.settings.secretFrom != Settings::SecretFrom::None) {
        line = Refused("--new-secret prints a new code and takes nothing else");
    } else {
        line.action = CommandLine::Action::MakeSecret;
    }
    return true;
}

// Options that cannot go together, or not with --legacy.
Problem ConflictOf(const Settings& settings) {
    if (settings.secretFrom != Settings::SecretFrom::None && settings.legacy) {
        return "a secret code needs ferry's own session, which --legacy turns off: the basic "
               "protocol proves nothing and seals nothing";
    }
    if (!settings.into.empty() && settings.legacy) {
        return "--into needs ferry's own session, which --legacy turns off: the basic protocol "
               "stores files by their base name alone";
    }
    if (settings.quiet && (settings.verbose || settings.json)) {
        return std::string("-q/--quiet asks for errors alone, and ") +
               (settings.verbose ? "-v/--verbose" : "--json") + " for more: give one";
    }
    return std::nullopt;
}

// A line without operands serves, unless it holds an option that only sending takes.
CommandLine Serving(CommandLine line, const std::vector<int>& given) {
    const OptionRule* sending =
        std::find_if(std::begin(Options), std::end(Options), [&given](const OptionRule& rule) {
            return rule.takes == Takes::Sending && Given(given, rule.code);
        });
    if (sending != std::end(Options)) {
        return Refused(OptionName(*sending) + " is for sending; " + sending->serverNeedsNone);
    }
    line.action = CommandLine::Action::Serve;
    return line;
}

// The refusal of operands whose ADDRESS is unusable or that name no FILE, with what the user
// probably meant; none for operands that can be sent.
std::optional<CommandLine> RefusedOperands(const std::vector<std::string>& operands,
                                           const FileTest& isFile) {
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
    return std::nullopt;
}

// Why the files cannot be sent as the options say: --name for more than one, or standard input
// without a name or in the lockstep protocol, which must know each size before it sends.
Problem FilesProblem(const Settings& settings, bool nameGiven) {
    const bool readsStandardInput = std::find(settings.files.begin(), settings.files.end(),
                                              StandardInputOperand) != settings.files.end();
    if (nameGiven && settings.files.size() > 1) {
        return "--name names one FILE, and " + std::to_string(settings.files.size()) + " are given";
    }
    if (readsStandardInput && !nameGiven) {
        return "standard input (-) has no name of its own: give one with --name=NAME";
    }
    if (readsStandardInput && settings.legacy) {
        return "standard input (-) goes only in a ferry server's own session, which --legacy turns "
               "off: its size is known only at its end";
    }
    return std::nullopt;
}

// A line with operands sends: the first is the ADDRESS, the rest are the files.
CommandLine Sending(CommandLine line, const std::vector<std::string>& operands,
                    const std::vector<int>& given, const FileTest& isFile) {
    const auto serverOption = std::find_if(
        given.begin(), given.end(), [](int code) { return RuleOf(code)->takes == Takes::Server; });
    if (serverOption != given.end()) {
        return Refused(OptionName(*RuleOf(*serverOption)) +
                       " is for the server, which takes no ADDRESS");
    }
    if (std::optional<CommandLine> refused = RefusedOperands(operands, isFile)) {
        return std::move(*refused);
    }
    line.settings.address = operands[0];
    line.settings.files.assign(operands.begin() + 1, operands.end());
    if (Problem problem = FilesProblem(line.settings, Given(given, NameOption))) {
        return Refused(std::move(*problem));
    }
    line.action = CommandLine::Action::Send;
    return line;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments, const FileTest& isFile) {
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv(copies.size() + 1, nullptr);
    std::transform(copies.begin(), copies.end(), argv.begin(),
                   [](std::string& argument) { return argument.data(); });
    const int argc = static_cast<int>(arguments.size());

    CommandLine line;
    std::vector<int> given;
    if (std::optional<CommandLine> refused = ReadOptions(argc, argv.data(), line.settings, given)) {
        return std::move(*refused);
    }
    // getopt_long has moved the operands behind the options it found among them: they are taken
    // from its argv, not from the arguments as given.
    const std::vector<std::string> operands(argv.begin() + optind, argv.begin() + argc);
    if (SettledAlone(line, given, !operands.empty())) {
        return line;
    }
    if (Problem problem = ConflictOf(line.settings)) {
        return Refused(std::move(*problem));
    }
    return operands.empty() ? Serving(std::move(line), given)
                            : Sending(std::move(line), operands, given, isFile);
}

const char* UsageText() {
    static_assert(LargestWindow == 8192, "the text names the largest window");
    static_assert(LargestMaxClients == 1024 && DefaultMaxClients == 16,
                  "the text names the bounds of --max-clients");
    return "usage: ferry [-p PORT] [-d DIR] [-v] [-k] [--allow=ADDRESS[/BITS]]...\n"
           "             [--max-clients=N] [--once] [--json] [--idle-limit=SECONDS]\n"
           "             [--legacy] [--secret | --secret-file=PATH]\n"
           "       ferry [-p PORT] [-q | -v] [-n] [--json] [--into=DIR] [--name=NAME]\n"
           "             [--checksum] [--idle-limit=SECONDS] [--legacy] [--large-files]\n"
           "             [-w N] [--secret | --secret-file=PATH] ADDRESS FILE...\n"
           "       ferry --new-secret\n"
           "\n"
           "Without ADDRESS, ferry is a server: it receives files into DIR, or into the\n"
           "working directory, from many clients at once until it is stopped. With ADDRESS,\n"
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
           "                            connection and file: time, client, what happened;\n"
           "                            client: a line for every entry, sent or not, and why\n"
           "  -q, --quiet               client: say nothing but errors\n"
           "  -n, --dry-run             client: ask the server what it would take, and say\n"
           "                            what would be sent, resumed, skipped or refused;\n"
           "                            send no data\n"
           "      --json                one JSON object per line on standard output for\n"
           "                            each entry (server: each file stored or refused),\n"
           "                            and the client's summary, in place of the lines\n"
           "      --into=DIR            store the files under DIR of the server's directory\n"
           "      --once                server: serve one client, then exit with its outcome\n"
           "  -k, --keep                server: never replace a file; store it as\n"
           "                            'NAME (1).EXT', 'NAME (2).EXT' ... instead\n"
           "      --allow=ADDRESS[/BITS]\n"
           "                            server: serve only clients from this IPv4 or IPv6\n"
           "                            network (repeatable); close other connections\n"
           "      --max-clients=N       server: serve up to N clients at once, 1 to 1024\n"
           "                            (default 16); others wait in line\n"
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
           "                            server does, and serves one client at a time\n"
           "      --large-files         in lockstep, also send files of 2 GiB or more,\n"
           "                            for ferry servers only: others read 32-bit sizes\n"
           "  -w, --window=N            in lockstep, send up to N chunks ahead of their\n"
           "                            answers, 1 to 8192 (default 1); faster where a\n"
           "                            round trip is long; ferry's own session needs none\n"
           "  -h, --help                show this help and exit\n"
           "  -V, --version             show the version and exit\n"
           "\n"
           "ADDRESS is a dotted-decimal IPv4 address, an IPv6 address (a link-local one\n"
           "with its zone, as fe80::1%eth0; brackets allowed, as [::1]) or a host name.\n"
           "\n"
           "Exit status: 0 all done; 1 some files not stored; 2 usage; 3 cannot connect\n"
           "(or, for a server, listen); 4 refused by the server; 5 the connection broke or\n"
           "the peer spoke out of step; 6 interrupted.\n";
}

std::string VersionText() { return std::string("ferry ") + FERRY_VERSION; }
