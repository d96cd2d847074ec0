// The command-line forms, for shortcuts and scripts: a switch at once, the status of the active
// file, the version and the help; and every other argument leaves the dialogue as it is.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

using namespace velmora_test;

namespace {

struct FormCase {
    const char *name;
    std::vector<std::string> arguments;
    std::function<void(const ModelFolder &)> prepare; // changes to the model folder, if any
    int exit_status;
    std::function<std::string()> output; // what standard output holds
    std::function<std::string()> error;  // what standard error holds
    const std::string *switched_to;      // the variant that replaced the first active file; nullptr: no change
};

std::string nothing()
{
    return "";
}

void remove_standard_colours(const ModelFolder &folder)
{
    folder.remove("Textures/_notex.mtl");
}

const std::string USAGE = "Usage: Velmora [1|2|--status|--saves|--restore [SAVE]|--version|--help]";

// The usage that a refused command line gets after the line that says why, on standard error.
std::string refused_with(const std::string &why)
{
    return form_line(why) + form_line(USAGE);
}

// The usage that an option Velmora does not know gets.
std::string usage_after(const std::string &option)
{
    return refused_with("unknown option: " + option);
}

const FormCase FORM_CASES[] = {
    {"OneSwitchesToOwnDesign",
     {"1"},
     nullptr,
     0,
     [] { return form_line("Switched to own design (" + variant_path("_withtex.mtl") + ")") + kept_line(FIRST_SAVE); },
     nothing,
     &WITHTEX},
    {"TwoSwitchesToStandardColours",
     {"2"},
     nullptr,
     0,
     [] {
         return form_line("Switched to standard colours (" + variant_path("_notex.mtl") + ")") + kept_line(FIRST_SAVE);
     },
     nothing,
     &NOTEX},
    // Choosing the look that is active already writes nothing.
    {"TwoWhereTheStandardColoursAreActive",
     {"2"},
     [](const ModelFolder &folder) { folder.write("Orbanex.mtl", NOTEX); },
     0,
     [] { return form_line("Already the standard colours (" + variant_path("_notex.mtl") + ")"); },
     nothing,
     nullptr},
    {"MissingVariant",
     {"2"},
     remove_standard_colours,
     1,
     nothing,
     [] { return not_found_line("_notex.mtl", form_line("")); },
     nullptr},
    // A folder in place of the active file cannot be replaced, on either system.
    {"FailedCopy",
     {"2"},
     [](const ModelFolder &folder) {
         folder.remove("Orbanex.mtl");
         folder.make_folder("Orbanex.mtl");
     },
     1,
     nothing,
     [] { return copy_failed_line(under_launcher() ? "Access denied" : "Is a directory", form_line("")); },
     nullptr},
    // Answers that a script compares as they are: the same words on both systems.
    {"StatusOwnDesign",
     {"--status"},
     [](const ModelFolder &folder) { folder.write("Orbanex.mtl", WITHTEX); },
     0,
     [] { return form_line("own design"); },
     nothing,
     nullptr},
    {"StatusStandardColours",
     {"--status"},
     [](const ModelFolder &folder) { folder.write("Orbanex.mtl", NOTEX); },
     0,
     [] { return form_line("standard colours"); },
     nothing,
     nullptr},
    // The active file begins like a variant and ends early; another ends later.
    {"StatusNeither",
     {"--status"},
     [](const ModelFolder &folder) {
         folder.write("Orbanex.mtl", NOTEX.substr(0, NOTEX.size() - 1));
         folder.write("Textures/_withtex.mtl", NOTEX + "x");
     },
     0,
     [] { return form_line("neither variant"); },
     nothing,
     nullptr},
    {"StatusNoActiveFile",
     {"--status"},
     [](const ModelFolder &folder) { folder.remove("Orbanex.mtl"); },
     0,
     [] { return form_line("no active material file"); },
     nothing,
     nullptr},
    // A script run in the wrong folder learns it from the status.
    {"StatusOutsideAModelFolder",
     {"--status"},
     [](const ModelFolder &folder) {
         folder.remove("Orbanex.mtl");
         folder.remove("Textures");
     },
     1,
     nothing,
     [] { return form_line("Neither Orbanex.mtl nor a Textures folder is here: this is no model folder."); },
     nullptr},
    {"StatusWithAVariantMissing",
     {"--status"},
     remove_standard_colours,
     0,
     [] { return form_line("neither variant"); },
     nothing,
     nullptr},
    // A folder is no variant, for the status as for the switch; the empty active file then holds
    // neither.
    {"StatusWithAFolderInPlaceOfAVariant",
     {"--status"},
     [](const ModelFolder &folder) {
         folder.write("Orbanex.mtl", "");
         folder.remove("Textures/_withtex.mtl");
         folder.make_folder("Textures/_withtex.mtl");
     },
     0,
     [] { return form_line("neither variant"); },
     nothing,
     nullptr},
    // Files of several blocks that part only after the first block: each is compared to its end.
    {"StatusOfFilesThatDifferAfterTheFirstBlock",
     {"--status"},
     [](const ModelFolder &folder) {
         std::mt19937 random(64);
         const std::string active = random_bytes(random, 200000);
         std::string own = active;
         own[70000] = static_cast<char>(own[70000] ^ 1);
         std::string standard = active;
         standard.back() = static_cast<char>(standard.back() ^ 1);
         folder.write("Orbanex.mtl", active);
         folder.write("Textures/_withtex.mtl", own);
         folder.write("Textures/_notex.mtl", standard);
     },
     0,
     [] { return form_line("neither variant"); },
     nothing,
     nullptr},
    // A folder in place of the active file is no material file: the switch could not replace it.
    {"StatusOfAFolderInPlaceOfTheActiveFile",
     {"--status"},
     [](const ModelFolder &folder) {
         folder.remove("Orbanex.mtl");
         folder.make_folder("Orbanex.mtl");
     },
     1,
     nothing,
     [] { return form_line("Orbanex.mtl is a folder, not a material file."); },
     nullptr},
    {"Version", {"--version"}, nullptr, 0, [] { return form_line("Velmora " VELMORA_TEST_VERSION); }, nothing, nullptr},
    // Options that Velmora does not know: the usage, a status of their own, and no dialogue.
    {"MistypedStatus", {"--stat"}, nullptr, 64, nothing, [] { return usage_after("--stat"); }, nullptr},
    {"StatusInCapitals", {"--STATUS"}, nullptr, 64, nothing, [] { return usage_after("--STATUS"); }, nullptr},
    {"ShortVersion", {"-v"}, nullptr, 64, nothing, [] { return usage_after("-v"); }, nullptr},
    {"AnotherOption", {"--verbose", "1"}, nullptr, 64, nothing, [] { return usage_after("--verbose"); }, nullptr},
    // A form without its dashes, and words that name no form nor anything here, are slips too.
    {"StatusWithoutDashes", {"status"}, nullptr, 64, nothing, [] { return usage_after("status"); }, nullptr},
    {"AWordForALook", {"own"}, nullptr, 64, nothing, [] { return usage_after("own"); }, nullptr},
    {"AChoiceThatIsNone", {"3"}, nullptr, 64, nothing, [] { return usage_after("3"); }, nullptr},
    {"NearMissOfAForm", {"12"}, nullptr, 64, nothing, [] { return usage_after("12"); }, nullptr},
    // Only the first argument can name a form; a file dropped on the program arrives as its whole
    // path ('*' stands for the system's separator), and a file of the folder by its name: both lead
    // to the dialogue, as no argument does.
    {"DroppedFile", {"C:*Games*Orbanex*Orbanex.mtl", "1"}, nullptr, 0, [] { return banner(); }, nothing, &NOTEX},
    {"AFileOfTheFolder", {"Orbanex.mtl"}, nullptr, 0, [] { return banner(); }, nothing, &NOTEX},
    // Several files dropped on the program at once: the dialogue too.
    {"SeveralDroppedFiles",
     {"C:*Games*Orbanex*Orbanex.mtl", "C:*Games*Orbanex*Orbanex.mtl.bak"},
     nullptr,
     0,
     [] { return banner(); },
     nothing,
     &NOTEX},
    // A script's empty variable names nothing: refused, rather than a dialogue that waits for a line.
    {"EmptyArgument", {""}, nullptr, 64, nothing, [] { return usage_after("\"\""); }, nullptr},
    // A form given more than it takes is a script's slip: refused, and nothing is done.
    {"SwitchWithAnotherChoice",
     {"2", "1"},
     nullptr,
     64,
     nothing,
     [] { return refused_with("2 takes no further argument: 1"); },
     nullptr},
    // An empty further argument is named as the empty first one is, not as nothing after the colon.
    {"SwitchWithAnEmptyArgument",
     {"2", ""},
     nullptr,
     64,
     nothing,
     [] { return refused_with("2 takes no further argument: \"\""); },
     nullptr},
    {"StatusWithAWord",
     {"--status", "x"},
     nullptr,
     64,
     nothing,
     [] { return refused_with("--status takes no further argument: x"); },
     nullptr},
    {"RestoreWithTwoSaves",
     {"--restore", "Orbanex.mtl.bak", "Orbanex.mtl.2.bak"},
     nullptr,
     64,
     nothing,
     [] { return refused_with("--restore takes no further argument: Orbanex.mtl.2.bak"); },
     nullptr},
};

class CommandLine : public ::testing::TestWithParam<FormCase> {};

// The forms read no input: "2" and Enter would choose the standard colours in the dialogue, which
// is where the arguments that name no form lead.
TEST_P(CommandLine, DoesWhatTheFormSays)
{
    const FormCase &form = GetParam();
    const ModelFolder folder;
    if (form.prepare)
        form.prepare(folder);
    auto expected_files = folder.snapshot();
    if (form.switched_to != nullptr)
        expected_files = after_first_switch(expected_files, *form.switched_to);
    RunSetup setup;
    for (std::string argument : form.arguments) {
        for (char &letter : argument)
            letter = letter == '*' ? (under_launcher() ? '\\' : '/') : letter;
        setup.arguments.push_back(argument);
    }

    const Result result = run(folder.path(), "2\r\n", setup);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, form.exit_status);
    EXPECT_EQ(result.output, form.output());
    EXPECT_EQ(result.error, form.error());
    EXPECT_EQ(folder.snapshot(), expected_files);
    // The forms' lines fit an 80-column console window; the dialogue's own lines are as they are.
    if (result.output.rfind(banner(), 0) != 0) {
        std::istringstream lines(result.output + result.error);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), line.back() == '\r' ? 80U : 79U) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, CommandLine, ::testing::ValuesIn(FORM_CASES), CaseName());

// A script or a shell must not be kept waiting: an error, an answer or an option Velmora does not
// know ends the run at once, with standard input still open.
struct NoWaitCase {
    const char *name;
    std::vector<std::string> arguments;
    int exit_status;
};

const NoWaitCase NO_WAIT_CASES[] = {
    {"MissingVariant", {"1"}, 1},  {"Status", {"--status"}, 0}, {"Saves", {"--saves"}, 0},
    {"Restore", {"--restore"}, 1}, {"Help", {"--help"}, 0},     {"UnknownOption", {"--stat"}, 64},
    {"BareWord", {"status"}, 64},
};

class NoWait : public ::testing::TestWithParam<NoWaitCase> {};

TEST_P(NoWait, WhereNoPersonIsAsked)
{
    const ModelFolder folder;
    folder.remove("Textures");
    RunSetup setup;
    setup.arguments = GetParam().arguments;
    Process process = start(folder.path(), setup);

    EXPECT_TRUE(ends_within(process, run_timeout()));
    const Result result = finish(process);

    EXPECT_EQ(result.exit_status, GetParam().exit_status);
    EXPECT_EQ(result.error.find("Press Enter"), std::string::npos) << result.error;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, NoWait, ::testing::ValuesIn(NO_WAIT_CASES), CaseName());

// The status of a switch from the command line tells what the switch did, even where the line that
// says so cannot be written: a script must not take a switch that happened for one that did not, nor
// the other way round.
struct UnwritableCase {
    const char *name;
    Output output;
    Output error;
    bool variant_present;
    int exit_status;
};

const UnwritableCase UNWRITABLE_CASES[] = {
    {"SwitchedWithAFullDisk", Output::DevFull, Output::Pipe, true, 0},
    {"SwitchedWithTheReaderGone", Output::ClosedPipe, Output::Pipe, true, 0},
    {"SwitchedWithoutStandardOutput", Output::Closed, Output::Pipe, true, 0},
    {"MissingWithAFullDisk", Output::Pipe, Output::DevFull, false, 1},
    {"MissingWithoutStandardError", Output::Pipe, Output::Closed, false, 1},
};

class UnwritableLine : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableLine, LeavesTheStatusToTellWhatHappened)
{
    const UnwritableCase &unwritable = GetParam();
    const ModelFolder folder;
    if (!unwritable.variant_present)
        folder.remove("Textures/_withtex.mtl");
    auto expected_files = folder.snapshot();
    if (unwritable.variant_present)
        expected_files = after_first_switch(expected_files, WITHTEX);
    RunSetup setup;
    setup.arguments = {"1"};
    setup.output = unwritable.output;
    setup.error = unwritable.error;

    const Result result = run(folder.path(), "", setup);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, unwritable.exit_status);
    EXPECT_EQ(folder.snapshot(), expected_files);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, UnwritableLine, ::testing::ValuesIn(UNWRITABLE_CASES), CaseName());

// A form whose whole work is its answer fails where the answer cannot be written: a script that
// reads `--status` or `--saves` from a full disk must not take the run for one that answered.
struct UnwritableAnswerCase {
    const char *name;
    std::vector<std::string> arguments;
    Output output;
    Output error;
    bool model_folder;
};

const UnwritableAnswerCase UNWRITABLE_ANSWER_CASES[] = {
    {"Status", {"--status"}, Output::DevFull, Output::Pipe, true},
    {"Saves", {"--saves"}, Output::DevFull, Output::Pipe, true},
    {"Version", {"--version"}, Output::DevFull, Output::Pipe, true},
    {"Help", {"--help"}, Output::DevFull, Output::Pipe, true},
    {"StatusOutsideAModelFolder", {"--status"}, Output::Pipe, Output::DevFull, false},
};

class UnwritableAnswer : public ::testing::TestWithParam<UnwritableAnswerCase> {};

TEST_P(UnwritableAnswer, EndsWith217)
{
    const UnwritableAnswerCase &unwritable = GetParam();
    const ModelFolder folder;
    // A save alone would make the folder a model folder.
    if (unwritable.model_folder)
        folder.write("Orbanex.mtl.bak", "look A");
    if (!unwritable.model_folder) {
        for (const char *entry : {"Orbanex.mtl", "Textures/_withtex.mtl", "Textures/_notex.mtl", "Textures"})
            folder.remove(entry);
    }
    const auto files_before = folder.snapshot();
    RunSetup setup;
    setup.arguments = unwritable.arguments;
    setup.output = unwritable.output;
    setup.error = unwritable.error;

    const Result result = run(folder.path(), "", setup);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 217) << result.error;
    if (unwritable.error == Output::Pipe) {
        EXPECT_NE(result.error.find("write line to standard output"), std::string::npos) << result.error;
    }
    EXPECT_EQ(folder.snapshot(), files_before);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, UnwritableAnswer, ::testing::ValuesIn(UNWRITABLE_ANSWER_CASES), CaseName());

// The help, which -h and /? show too, keeps its own lines: the usage first, its sections apart,
// every line within 79 columns, and all of it, with the line that asks for Enter in a shortcut's
// window, within the 25 rows of a console window, so that the usage stays in sight. It names every
// form and every exit status, with an example for scripts.
TEST(CommandLine, HelpKeepsItsLinesAndNamesEveryForm)
{
    const ModelFolder folder;
    RunSetup setup;
    setup.arguments = {"--help"};

    const Result result = run(folder.path(), "", setup);
    setup.arguments = {"-h"};
    const Result short_form = run(folder.path(), "", setup);
    setup.arguments = {"/?"};
    const Result windows_form = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(short_form.output, result.output);
    EXPECT_EQ(windows_form.output, result.output);
    const std::string line_end = form_line("");
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < result.output.size();) {
        const std::size_t end = result.output.find(line_end, begin);
        ASSERT_NE(end, std::string::npos) << "the help does not end in a line end";
        lines.push_back(result.output.substr(begin, end - begin));
        begin = end + line_end.size();
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), USAGE);
    EXPECT_EQ(lines.at(1).rfind("Velmora " VELMORA_TEST_VERSION " ", 0), 0U) << lines.at(1);
    EXPECT_LE(lines.size() + 1, 24U) << "with its Press Enter line, the help scrolls in a window of 25 rows";
    std::size_t blank_lines = 0;
    for (const std::string &line : lines) {
        EXPECT_LE(line.size(), 79U) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        if (line.empty()) {
            ++blank_lines;
        } else {
            EXPECT_NE(line.back(), ' ') << line;
        }
    }
    EXPECT_EQ(blank_lines, 3U);
    for (const char *form : {"  Velmora  ", "  Velmora 1  ", "  Velmora 2  ", "  Velmora --status  ",
                             "  Velmora --saves  ", "  Velmora --restore  ", "  Velmora --restore SAVE ",
                             "  Velmora --version  ", "--help or -h", " 0 ", " 1 ", " 2 ", " 64 ", " 217 "})
        EXPECT_NE(result.output.find(form), std::string::npos) << form;
    EXPECT_NE(result.output.find(under_launcher() ? "(.\\Velmora.exe --status)" : "$(./Velmora --status)"),
              std::string::npos);
}

} // namespace
