// Every test process gets a network of its own, so tests that run servers on the fixed port can run
// side by side.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/harness.h"
#include "tests/support/wine.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string problem = harness::EnterPrivateNetwork();
    if (!problem.empty()) {
        std::fprintf(stderr, "cannot give the tests a network of their own: %s\n", problem.c_str());
        return 1;
    }
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    harness::WineSession wine;
    problem = wine.Start();
    if (!problem.empty()) {
        std::fprintf(stderr, "cannot run Windows programs for the tests: %s\n", problem.c_str());
        return 1;
    }
    int result = RUN_ALL_TESTS();
    problem = wine.Stop();
    if (!problem.empty()) {
        std::fprintf(stderr, "after the tests: %s\n", problem.c_str());
        result = 1;
    }
    return result;
}
