#include <cstdio>

#include "endpoint/console.h"
#include "endpoint/transfer_socket.h"
#include "platform/console.h"
#include "transfer/command_line.h"
#include "transfer/modes.h"

namespace {

// Made before main runs, so that either mode starts with the socket library up and a socket made.
TransferSocket endpoint;

}  // namespace

int main(int argc, char** argv) {
    const CommandLine line = ParseCommandLine(platform::CommandLineArguments(argc, argv));
    switch (line.action) {
    case CommandLine::Action::Serve:
        return RunServer(endpoint, line.settings);
    case CommandLine::Action::Send:
        return RunClient(endpoint, line.settings);
    case CommandLine::Action::ShowHelp:
        std::fputs(UsageText(), stdout);
        return ExitSuccess;
    case CommandLine::Action::ShowVersion:
        std::printf("%s\n", VersionText().c_str());
        return ExitSuccess;
    case CommandLine::Action::Refuse:
        break;
    }
    Explain("ferry: %s\n%s", line.problem.c_str(), UsageText());
    return ExitUsage;
}
