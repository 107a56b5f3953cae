// Windows builds of ferry run under Wine, whose wineserver opens the sockets of every Windows
// program. A wineserver started outside a test's network would put the test's sockets outside it,
// so each test process gets a Wine prefix and a wineserver of its own, started in its network.
#pragma once

#include <memory>
#include <string>

#include "tests/support/harness.h"

namespace harness {

class WineSession {
public:
    WineSession();
    ~WineSession();
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    // Sets up the prefix and its wineserver when a Windows ferry is under test, otherwise does
    // nothing. Call it inside the test's network, in a child subreaper: Wine's services outlive the
    // program that starts them and become its children. Empty on success, otherwise why it failed.
    std::string Start();
    // Ends the wineserver, which ends the Windows processes it still serves, and waits for it; its
    // services end soon after. Empty when it ended, otherwise why not.
    std::string Stop();

private:
    // Holds the prefix and the temporary files of Wine and of the tests.
    std::unique_ptr<TempDir> home;
    std::unique_ptr<Process> server;
};

}  // namespace harness
