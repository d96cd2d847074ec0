/*
 * Lets GoogleTest take its own flags out first, then configures the runner and runs the tests.
 */
#include "velmora_runner.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    velmora_test::configure(argc, argv);
    return RUN_ALL_TESTS();
}
