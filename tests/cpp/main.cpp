// Test main: starts an embedded R, then runs every GoogleTest suite.
#include <gtest/gtest.h>

#include "embedded_r.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    start_embedded_r();
    return RUN_ALL_TESTS();
}
