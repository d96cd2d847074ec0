// The conversation: which input lines choose, which are answered with "Invalid Input", and how
// the run ends when the chosen variant is missing.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <gtest/gtest.h>

using namespace velmora_test;

namespace {

// One conversation fed to the program as a whole, with the number of "Invalid Input" answers it
// must draw and the choice that must end it.
struct LineCase {
    const char *name;
    std::string input;
    int invalid_lines;
    char choice; // '1', '2', or 0 when the input ends before a choice
};

std::string repeat(char byte, std::size_t count)
{
    return std::string(count, byte);
}

// A line is judged by its first byte alone, and CR, LF and CR LF each end one line. So
// "\r\r\n1\r\n" is an empty line ended by CR, an empty line ended by CR LF, then the choice 1: two
// invalid lines. "\n\r1" also gives two, since LF followed by CR is not a pair. The case with odd
// bytes passes its length, 12, because a string built from the literal alone would stop at the
// leading zero byte.
const LineCase LINE_CASES[] = {
    {"TwoChoosesStandardColours", "2\r\n", 0, '2'},
    {"OneChoosesOwnDesign", "1\r\n", 0, '1'},
    {"OnlyTheFirstByteCounts", "12\r\n", 0, '1'},
    {"TwoFollowedByAnything", "2 please\r\n", 0, '2'},
    {"NearMissesAreInvalid", " 1\r\n01\r\none\r\n\r\n2\r\n", 4, '2'},
    {"ThreeInvalidThenOne", "a\r\nb\r\nc\r\n1\r\n", 3, '1'},
    {"OddBytesAreInvalid", std::string("\0\r\n\xff\r\n\x1a\r\n2\r\n", 12), 3, '2'},
    {"LongChoiceLine", "2" + repeat('x', 200000) + "\r\n", 0, '2'},
    {"LongInvalidLineIsConsumedWhole", "x" + repeat('1', 200000) + "\r\n2\r\n", 1, '2'},
    {"LinesEndingInLf", "a\nb\n1\n", 2, '1'},
    {"EmptyLfLineEndsAtItsOwnLineEnd", "\n1\n2\n", 1, '1'},
    {"LinesEndingInCr", "a\r2\r", 1, '2'},
    {"LfAfterCrBelongsToIt", "\r\n\r\n1\r\n", 2, '1'},
    {"LoneCrThenCrLf", "\r\r\n1\r\n", 2, '1'},
    {"LfCrIsTwoLines", "\n\r1", 2, '1'},
    {"LastLineNeedsNoLineEnd", "x\r\n2", 1, '2'},
    {"NoInputAtAll", "", 0, 0},
    {"InputEndsAfterInvalidLines", "x\r\n\r\n3", 3, 0},
    {"InputEndsAfterEmptyLine", "\r\n", 1, 0},
};

class LineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRules, ChoosesByTheFirstByteOfALine)
{
    const LineCase &line_case = GetParam();
    const ModelFolder folder;
    auto expected_files = folder.snapshot();
    // Without a choice the snapshot stays as it was, so the last comparison then demands an
    // untouched folder.
    if (line_case.choice != 0)
        expected_files = after_first_switch(expected_files, line_case.choice == '1' ? WITHTEX : NOTEX);

    const Result result = run(folder.path(), line_case.input);

    // The output is compared whole, so a switch made through the dialogue must add no line of its
    // own after the banner and the invalid answers.
    std::string expected_output = banner();
    for (int i = 0; i < line_case.invalid_lines; ++i)
        expected_output += INVALID_INPUT;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.output, expected_output);
    EXPECT_EQ(result.exit_status, line_case.choice != 0 ? 0 : 2);
    EXPECT_EQ(folder.snapshot(), expected_files);
}

INSTANTIATE_TEST_SUITE_P(Input, LineRules, ::testing::ValuesIn(LINE_CASES), CaseName());

// A model folder in which the chosen variant is no regular file, and the bare file name that the
// answer must give for it.
struct MissingCase {
    const char *name;
    std::vector<std::string> remove;  // what the model folder lacks
    std::vector<std::string> folders; // folders standing in place of files
    std::string input;
    const char *reported;
};

// No input holds a second line, so the wait after the message ends with the input. In the last
// case even the choice lacks its line end.
const MissingCase MISSING_CASES[] = {
    {"NoTexturesFolder", {"Textures"}, {}, "2\r\n", "_notex.mtl"},
    {"OwnDesignMissing", {"Textures/_withtex.mtl"}, {}, "1\r\n", "_withtex.mtl"},
    {"FolderInPlaceOfVariant", {"Textures/_notex.mtl"}, {"Textures/_notex.mtl"}, "2\r\n", "_notex.mtl"},
    {"BothMissingNamesOnlyTheChosen", {"Textures/_notex.mtl", "Textures/_withtex.mtl"}, {}, "2\r\n", "_notex.mtl"},
    {"InputEndsDuringTheWait", {"Textures"}, {}, "1", "_withtex.mtl"},
};

class MissingVariant : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingVariant, IsNamedAndNothingChanges)
{
    const MissingCase &missing = GetParam();
    const ModelFolder folder;
    for (const std::string &entry : missing.remove)
        folder.remove(entry);
    // Made after the removals, so that a folder can take the name of a file just removed.
    for (const std::string &entry : missing.folders)
        folder.make_folder(entry);
    const auto files_before = folder.snapshot();

    const Result result = run(folder.path(), missing.input);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.output, banner() + not_found_line(missing.reported));
    // A missing variant that could be reported still ends with 0, unlike input that ends before a
    // choice, which gives 2.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.snapshot(), files_before);
}

INSTANTIATE_TEST_SUITE_P(Folder, MissingVariant, ::testing::ValuesIn(MISSING_CASES), CaseName());

struct WaitCase {
    const char *name;
    std::string choice;    // the choice line, sent first
    std::string completes; // bytes that only complete the choice line and so must not end the wait
    std::string enter;     // the line that ends the wait
};

// In the first case a "1" follows the line that ends the wait; the unchanged folder shows that it
// is not taken as a new choice.
const WaitCase WAIT_CASES[] = {
    {"CrLf", "2\r\n", "", "typed but ignored\r\n1\r\n"},
    {"LfOfTheChoiceArrivesLate", "2\r", "\n", "\r\n"},
    {"Lf", "2\n", "", "\n"},
};

class WaitForEnter : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForEnter, KeepsRunningUntilALineArrives)
{
    const WaitCase &wait = GetParam();
    const ModelFolder folder;
    folder.remove("Textures");
    const auto files_before = folder.snapshot();
    Process process = start(folder.path());

    send(process, wait.choice);
    // Waiting for the message first makes sure that the choice has been acted on, so the LF sent
    // next really arrives late, after its CR was taken as a line end.
    ASSERT_TRUE(read_until(process, not_found_line("_notex.mtl"), run_timeout()));
    send(process, wait.completes);
    // A program that took the late LF for an empty line would end within this span.
    EXPECT_TRUE(still_running(process, std::chrono::milliseconds(under_launcher() ? 1500 : 300)));
    send(process, wait.enter);
    const Result result = finish(process);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner() + not_found_line("_notex.mtl"));
    EXPECT_EQ(folder.snapshot(), files_before);
}

INSTANTIATE_TEST_SUITE_P(LineEnd, WaitForEnter, ::testing::ValuesIn(WAIT_CASES), CaseName());

} // namespace
