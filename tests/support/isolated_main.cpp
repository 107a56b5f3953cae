// Every test process gets a network of its own, so tests that run servers on the fixed port can run
// side by side.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/harness.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string problem = harness::EnterPrivateNetwork();
    if (!problem.empty()) {
        std::fprintf(stderr, "cannot give the tests a network of their own: %s\n", problem.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
