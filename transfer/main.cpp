#include <cstdio>

#include "endpoint/transfer_socket.h"
#include "transfer/modes.h"

namespace {

// Made before main runs, so that either mode starts with the socket library up and a socket made.
TransferSocket endpoint;

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        return RunServer(endpoint);
    }
    if (argc == 2) {
        std::fprintf(stderr,
                     "usage: ferry                  receive files into the working directory\n"
                     "       ferry ADDRESS FILE     send FILE to the ferry server at ADDRESS\n");
        return ExitUsage;
    }
    return RunClient(endpoint, argv[1], argv[2]);
}
