// The file work: the active material file ends up holding exactly the chosen variant, by a
// replace that never writes into the old file, and a replace that fails is reported.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

TEST(Switch, CreatesTheActiveFileWhenThereIsNone)
{
    const ModelFolder folder;
    folder.remove("Orbanex.mtl");

    const Result result = run(folder.path(), "1\r\n");

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner());
    EXPECT_EQ(folder.read("Orbanex.mtl"), WITHTEX);
}

// Each round starts from an active file that is not the variant: a switch that did nothing would
// show in the second round too.
TEST(Switch, ReplacesTheActiveFileAndAgainGivesTheSame)
{
    const ModelFolder folder;
    for (const std::string &before : {OLD_ACTIVE, WITHTEX}) {
        folder.write("Orbanex.mtl", before);
        const Result result = run(folder.path(), "2\r\n");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    }
    EXPECT_EQ(folder.read("Textures/_notex.mtl"), NOTEX);
    EXPECT_EQ(folder.read("Textures/_withtex.mtl"), WITHTEX);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// Model folders live under user names and game titles in any language; the program only ever
// names paths relative to the folder.
TEST(Switch, WorksInAFolderWithAnyCharactersInItsPath)
{
    const ModelFolder folder(true, "Modelle J\u00fcrgen \u65e5\u672c");

    const Result result = run(folder.path(), "1\r\n");

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner());
    EXPECT_EQ(folder.read("Orbanex.mtl"), WITHTEX);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

TEST(Switch, CopiesAnEmptyVariant)
{
    const ModelFolder folder;
    folder.write("Textures/_withtex.mtl", "");

    const Result result = run(folder.path(), "1\r\n");

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), "");
}

// A copy written into the old file would show through a second name of that file; a new
// file renamed into place leaves the old one whole under its other name.
TEST(Switch, PutsANewFileInPlaceInsteadOfWritingIntoTheOldOne)
{
    const ModelFolder folder;
    ASSERT_EQ(link((folder.path() / "Orbanex.mtl").c_str(), (folder.path() / "backup.mtl").c_str()), 0);

    const Result result = run(folder.path(), "2\r\n");

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read("backup.mtl"), OLD_ACTIVE);
}

TEST(Switch, ReportsAReplaceThatFailsAndWaitsForEnter)
{
    const ModelFolder folder;
    folder.remove("Orbanex.mtl");
    folder.make_folder("Orbanex.mtl");
    folder.write("Orbanex.mtl/inside.mtl", OLD_ACTIVE);
    const auto files_before = folder.snapshot();

    Process process = start(folder.path());
    send(process, "2\r\n");
    ASSERT_TRUE(read_until(process, "\r\nProgramm will terminate now.\r\n", run_timeout()));
    EXPECT_TRUE(still_running(process, std::chrono::milliseconds(under_launcher() ? 1500 : 300)));
    send(process, "\r\n");
    const Result result = finish(process);

    EXPECT_EQ(result.exit_status, 1);
    const std::string reason = copy_failure_reason(result.output);
    ASSERT_NE(reason, "") << result.output;
    // Wine reports the same refusal with the Windows words for it.
    if (!under_launcher()) {
        EXPECT_EQ(reason, "Is a directory");
    }
    EXPECT_EQ(folder.snapshot(), files_before);
}

// A link in place of the active file, as some mod managers deploy it: where it leads to the chosen
// look's bytes, the look is in place already and nothing is written; elsewhere it is replaced by a
// file of its own, and the file it led to stays as it was. (Wine shows a Linux link as the file it
// leads to, which is then the very file of the variant: a file is no second copy of itself, so
// Velmora.exe keeps that look too, where Linux and Windows see a link and keep nothing.)
struct LinkedActiveCase {
    const char *name;
    const char *leads_to;
    const char *choice;
    std::string output;
    bool replaced;
};

const LinkedActiveCase LINKED_ACTIVE_CASES[] = {
    {"ToTheChosenLook", "Textures/_notex.mtl", "2", "Already the standard colours (", false},
    {"ToTheOtherLook", "Textures/_withtex.mtl", "2", "Switched to standard colours (", true},
};

class LinkedActiveFile : public ::testing::TestWithParam<LinkedActiveCase> {};

TEST_P(LinkedActiveFile, IsAnsweredByTheBytesItLeadsTo)
{
    const LinkedActiveCase &linked = GetParam();
    const ModelFolder folder;
    folder.remove("Orbanex.mtl");
    fs::create_symlink(linked.leads_to, folder.path() / "Orbanex.mtl");
    RunSetup setup;
    setup.arguments = {linked.choice};

    const Result result = run(folder.path(), "", setup);

    const bool kept = linked.replaced && under_launcher();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output,
              form_line(linked.output +
                        variant_path(linked.choice == std::string("1") ? "_withtex.mtl" : "_notex.mtl") + ")") +
                  (kept ? kept_line(FIRST_SAVE) : ""));
    EXPECT_EQ(fs::is_symlink(folder.path() / "Orbanex.mtl"), !linked.replaced);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read("Textures/_withtex.mtl"), WITHTEX);
    EXPECT_EQ(folder.read("Textures/_notex.mtl"), NOTEX);
    std::set<std::string> entries = MODEL_ENTRIES;
    if (kept) {
        entries.insert(FIRST_SAVE);
        EXPECT_EQ(folder.read(FIRST_SAVE), WITHTEX);
    }
    EXPECT_EQ(folder.entry_names(), entries);
}

INSTANTIATE_TEST_SUITE_P(Switch, LinkedActiveFile, ::testing::ValuesIn(LINKED_ACTIVE_CASES), CaseName());

} // namespace
