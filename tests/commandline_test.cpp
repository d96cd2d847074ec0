// The command-line forms, for shortcuts and scripts: a switch at once, the status of the active
// file, the version and the help; and every other argument leaves the dialogue as it is.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <functional>
#include <gtest/gtest.h>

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

const std::string KEPT_LINE = kept_line(FIRST_SAVE);

std::string nothing()
{
    return "";
}

void remove_standard_colours(const ModelFolder &folder)
{
    folder.remove("Textures/_notex.mtl");
}

const FormCase FORM_CASES[] = {
    {"OneSwitchesToOwnDesign",
     {"1"},
     nullptr,
     0,
     [] { return "Switched to own design (" + variant_path("_withtex.mtl") + ")\r\n" + KEPT_LINE; },
     nothing,
     &WITHTEX},
    {"TwoSwitchesToStandardColours",
     {"2"},
     nullptr,
     0,
     [] { return "Switched to standard colours (" + variant_path("_notex.mtl") + ")\r\n" + KEPT_LINE; },
     nothing,
     &NOTEX},
    {"MissingVariant",
     {"2"},
     remove_standard_colours,
     1,
     nothing,
     [] { return not_found_line("_notex.mtl"); },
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
     [] { return copy_failed_line(under_launcher() ? "Access denied" : "Is a directory"); },
     nullptr},
    {"StatusOwnDesign",
     {"--status"},
     [](const ModelFolder &folder) { folder.write("Orbanex.mtl", WITHTEX); },
     0,
     [] { return "own design (" + variant_path("_withtex.mtl") + ")\r\n"; },
     nothing,
     nullptr},
    {"StatusStandardColours",
     {"--status"},
     [](const ModelFolder &folder) { folder.write("Orbanex.mtl", NOTEX); },
     0,
     [] { return "standard colours (" + variant_path("_notex.mtl") + ")\r\n"; },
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
     [] { return std::string("neither variant\r\n"); },
     nothing,
     nullptr},
    {"StatusNoActiveFile",
     {"--status"},
     [](const ModelFolder &folder) { folder.remove("Orbanex.mtl"); },
     0,
     [] { return std::string("no active material file\r\n"); },
     nothing,
     nullptr},
    {"StatusWithAVariantMissing",
     {"--status"},
     remove_standard_colours,
     0,
     [] { return std::string("neither variant\r\n"); },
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
     [] { return std::string("neither variant\r\n"); },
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
     [] { return std::string("neither variant\r\n"); },
     nothing,
     nullptr},
    {"Version",
     {"--version"},
     nullptr,
     0,
     [] { return std::string("Velmora " VELMORA_TEST_VERSION "\r\n"); },
     nothing,
     nullptr},
    // Only the first argument can name a form.
    {"FormAfterAnotherArgument",
     {"C:\\Games\\Orbanex\\Orbanex.mtl", "1"},
     nullptr,
     0,
     [] { return banner(); },
     nothing,
     &NOTEX},
    {"UnknownArgument", {"--verbose"}, nullptr, 0, [] { return banner(); }, nothing, &NOTEX},
    {"NearMissOfAForm", {"12"}, nullptr, 0, [] { return banner(); }, nothing, &NOTEX},
    {"EmptyArgument", {""}, nullptr, 0, [] { return banner(); }, nothing, &NOTEX},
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
    setup.arguments = form.arguments;

    const Result result = run(folder.path(), "2\r\n", setup);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, form.exit_status);
    EXPECT_EQ(result.output, form.output());
    EXPECT_EQ(result.error, form.error());
    EXPECT_EQ(folder.snapshot(), expected_files);
}

INSTANTIATE_TEST_SUITE_P(Forms, CommandLine, ::testing::ValuesIn(FORM_CASES), CaseName());

// A script or a shell must not be kept waiting: an error ends the run at once, with standard
// input still open.
TEST(CommandLine, AnErrorDoesNotWaitForEnter)
{
    const ModelFolder folder;
    folder.remove("Textures");
    RunSetup setup;
    setup.arguments = {"1"};
    Process process = start(folder.path(), setup);

    EXPECT_TRUE(ends_within(process, run_timeout()));
    const Result result = finish(process);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.error, not_found_line("_withtex.mtl"));
}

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

TEST(CommandLine, HelpNamesEveryFormAndTheExitStatuses)
{
    const ModelFolder folder;
    RunSetup setup;
    setup.arguments = {"--help"};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output.rfind("Velmora " VELMORA_TEST_VERSION ": ", 0), 0U) << result.output;
    for (const char *form : {"  Velmora  ", "  Velmora 1  ", "  Velmora 2  ", "  Velmora --status  ",
                             "  Velmora --version  ", "  Velmora --help  ", "  0  ", "  1  ", "  2  ", "  217  "})
        EXPECT_NE(result.output.find(form), std::string::npos) << form;
    // Every line ends in CR LF, as everything the program writes.
    std::string without_line_ends = result.output;
    for (std::size_t end = 0; (end = without_line_ends.find("\r\n", end)) != std::string::npos;)
        without_line_ends.erase(end, 2);
    EXPECT_EQ(without_line_ends.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(result.output.substr(result.output.size() - 2), "\r\n");
}

} // namespace
