#include <cstdio>

#include "app/command_line.h"
#include "client/run_client.h"
#include "console/console.h"
#include "net/transfer_socket.h"
#include "platform/console.h"
#include "platform/files.h"
#include "rules/exit_status.h"
#include "sealed/secret_code.h"
#include "sealed/secret_input.h"
#include "server/run_server.h"

namespace {

// Made before main runs, so that either mode starts with the socket library up and a socket made.
TransferSocket endpoint;

// Anything that opens for reading is taken for a file that the user meant to send.
bool NamesAFile(const std::string& name) {
    std::FILE* file = platform::OpenForReading(name.c_str());
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line = ParseCommandLine(platform::CommandLineArguments(argc, argv), NamesAFile);
    // The code is read; what other users can list of this process no longer shows it.
    platform::HideArgumentValues(argc, argv, "--secret=");
    switch (line.action) {
    case CommandLine::Action::Serve:
        // A code that cannot be read is as unusable as a wrong option.
        if (!TakeSecret(line.settings, true)) {
            return ExitUsage;
        }
        return RunServer(endpoint, line.settings);
    case CommandLine::Action::Send:
        if (!TakeSecret(line.settings, false)) {
            return ExitUsage;
        }
        return RunClient(endpoint, line.settings);
    case CommandLine::Action::MakeSecret: {
        if (std::string problem; !crypto::Start(problem)) {
            Explain("ferry: the cryptographic library cannot start: %s\n", problem.c_str());
            return ExitFault;
        }
        std::printf("%s\n", NewCode().c_str());
        return ExitSuccess;
    }
    case CommandLine::Action::ShowHelp:
        std::fputs(UsageText(), stdout);
        return ExitSuccess;
    case CommandLine::Action::ShowVersion:
        std::printf("%s\n", VersionText().c_str());
        return ExitSuccess;
    case CommandLine::Action::Refuse:
        break;
    }
    // The reason stays on the screen; the whole usage is one option away.
    Explain("ferry: %s\n", line.problem.c_str());
    if (!line.hint.empty()) {
        Explain("ferry: %s\n", line.hint.c_str());
    }
    Explain("Try 'ferry --help'.\n");
    return ExitUsage;
}
