// A disk that fills up, made real for the program alone by a file-size limit: the copy stops short,
// and standard output, a file, takes only part of a line.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <gtest/gtest.h>
#include <regex>

using namespace velmora_test;

namespace {

TEST(DiskFull, ACopyThatStopsShortIsReportedAndChangesNothing)
{
    const ModelFolder folder;
    std::mt19937 random(6);
    folder.write("Textures/_notex.mtl", random_bytes(random, std::size_t{1} << 20));
    RunSetup setup;
    setup.file_size_limit = 65536;

    const Result result = run(folder.path(), "2\r\n\r\n", setup);

    EXPECT_EQ(result.exit_status, 1);
    const std::string reason = copy_failure_reason(result.output);
    EXPECT_NE(reason, "") << result.output;
    // Wine gives its own words for it.
    if (!under_launcher()) {
        EXPECT_EQ(reason, "File too large");
    }
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
}

// The rest of the line is written again, which fails, and the run ends as for any failed write.
// The last line of the banner is the one cut short: a program that took the part for the whole
// would go on to read the choice and switch.
TEST(DiskFull, AConsoleThatTakesPartOfALineIsAFailedWrite)
{
    const ModelFolder folder;
    const auto files_before = folder.snapshot();
    RunSetup setup;
    setup.output = Output::File;
    const std::string expected_output = banner().substr(0, banner().size() - 1);
    setup.file_size_limit = expected_output.size();

    const Result result = run(folder.path(), "2\r\n", setup);

    EXPECT_EQ(result.exit_status, 217);
    EXPECT_EQ(result.output, expected_output);
    const std::regex report("An unhandled exception occurred at \\$([0-9A-F]{8}) :\r\n"
                            "EInOutError : Disk Full\r\n"
                            "  \\$\\1  write line to standard output\r\n\r\n");
    // Wine may add its own lines to standard error.
    EXPECT_TRUE(under_launcher() ? std::regex_search(result.error, report) : std::regex_match(result.error, report))
        << result.error;
    EXPECT_EQ(folder.snapshot(), files_before);
}

// The lines that say why the switch did not happen fail as any other line does: the run ends with
// the report, not with the status of a run that told the player.
TEST(DiskFull, AFailureThatCannotBeToldEndsWith217)
{
    const ModelFolder folder;
    folder.remove("Textures/_notex.mtl");
    const auto files_before = folder.snapshot();
    RunSetup setup;
    setup.output = Output::File;
    setup.file_size_limit = banner().size();

    const Result result = run(folder.path(), "2\r\n", setup);

    EXPECT_EQ(result.exit_status, 217);
    EXPECT_EQ(result.output, banner());
    EXPECT_NE(result.error.find("  write line to standard output\r\n"), std::string::npos) << result.error;
    EXPECT_EQ(folder.snapshot(), files_before);
}

} // namespace
