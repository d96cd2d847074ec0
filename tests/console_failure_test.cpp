// A console read or write that fails ends the run at once with a report and status 217, and
// before the switch it leaves every file as it was.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <gtest/gtest.h>
#include <regex>

using namespace velmora_test;

namespace {

struct FailureCase {
    const char *name;
    Output output;
    Input input;
    std::string operation; // what the report's location line names
    std::string message;
    std::string wine_message;    // where Wine reports it through another system error than Windows
    bool report_on_error_stream; // when standard output is what failed
};

// Windows gives a program started without standard input no handle for it, and reading fails
// with ERROR_INVALID_HANDLE; Wine hands over a handle whose reads fail with ERROR_INVALID_FUNCTION.
const FailureCase FAILURE_CASES[] = {
    {"OutputFull", Output::DevFull, Input::Pipe, "write line to standard output", "Disk Full", "Disk Full", true},
    {"OutputReaderGone", Output::ClosedPipe, Input::Pipe, "write line to standard output", "Disk Full", "Disk Full",
     true},
    {"InputClosed", Output::Pipe, Input::Closed, "read line from standard input", "Invalid file handle",
     "Invalid function", false},
};

class ConsoleFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConsoleFailure, ReportsAndEndsWith217)
{
    const FailureCase &failure = GetParam();
    const ModelFolder folder;
    const auto files_before = folder.snapshot();

    RunSetup setup;
    setup.output = failure.output;
    setup.input = failure.input;

    const Result result = run(folder.path(), "2\r\n", setup);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 217);
    // The location line gives the address of the first line again, and the failed operation.
    const std::regex report(
        "An unhandled exception occurred at \\$([0-9A-F]{8}) :\r\n"
        "EInOutError : " +
        (under_launcher() ? "(?:" + failure.message + "|" + failure.wine_message + ")" : failure.message) +
        "\r\n  \\$\\1  " + failure.operation + "\r\n\r\n");
    if (failure.report_on_error_stream) {
        // Wine may add its own lines to standard error; the report must be there whole.
        std::smatch found;
        EXPECT_TRUE(std::regex_search(result.error, found, report)) << result.error;
        if (!under_launcher()) {
            EXPECT_TRUE(std::regex_match(result.error, report)) << result.error;
        }
    } else {
        ASSERT_EQ(result.output.substr(0, banner().size()), banner());
        const std::string rest = result.output.substr(banner().size());
        EXPECT_TRUE(std::regex_match(rest, report)) << rest;
    }
    EXPECT_EQ(folder.snapshot(), files_before);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleFailure, ::testing::ValuesIn(FAILURE_CASES), CaseName());

} // namespace
