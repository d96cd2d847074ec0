// An active file that holds neither variant exists nowhere else: a switch keeps it beside itself
// before it replaces it, once for each look, and never over another save. An active file that
// holds a variant, or none at all, is replaced as before.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

RunSetup form(const std::string &choice)
{
    RunSetup setup;
    setup.arguments = {choice};
    return setup;
}

std::string switched_line(char choice)
{
    return choice == '1' ? form_line("Switched to own design (" + variant_path("_withtex.mtl") + ")")
                         : form_line("Switched to standard colours (" + variant_path("_notex.mtl") + ")");
}

// The sample model in the repository comes with a material file of its own, as models do.
TEST(Keep, TheSampleModelsOwnFileIsKeptByTheFirstSwitchAlone)
{
    const ModelFolder folder(false);
    fs::copy(VELMORA_SAMPLE_FOLDER, folder.path(), fs::copy_options::recursive);
    const auto before = folder.snapshot();
    std::set<std::string> sample_entries = MODEL_ENTRIES;
    sample_entries.insert("Textures/own_design.png");
    ASSERT_EQ(folder.entry_names(), sample_entries);

    // A new player, in the dialogue, which stays silent as its window closes.
    const Result first = run(folder.path(), "1\r\n");

    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(first.output, banner());
    EXPECT_EQ(folder.snapshot(), after_first_switch(before, before.at("Textures/_withtex.mtl")));

    const Result second = run(folder.path(), "", form("2"));

    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(second.output, switched_line('2'));
    EXPECT_EQ(folder.read("Orbanex.mtl"), before.at("Textures/_notex.mtl"));
    EXPECT_EQ(folder.read(FIRST_SAVE), before.at("Orbanex.mtl"));
    sample_entries.insert(FIRST_SAVE);
    EXPECT_EQ(folder.entry_names(), sample_entries);
}

// A player's looks, written into the active file by hand between switches.
struct EditStep {
    const char *written; // what the player writes into the active file first, or nullptr
    char choice;
    const char *kept_as;  // the save this switch makes, or nullptr
    const char *found_in; // the save that holds the look already, or nullptr
};

const std::string EDITED = OLD_ACTIVE + "Ns 96.0\r\n";

const std::string &look(const char *name)
{
    return std::string(name) == "edited" ? EDITED : OLD_ACTIVE;
}

TEST(Keep, EachLookOfThePlayersOwnIsKeptOnce)
{
    const EditStep steps[] = {
        {nullptr, '1', "Orbanex.mtl.bak", nullptr},    // the first active file
        {"edited", '2', "Orbanex.mtl.2.bak", nullptr}, // a look of the player's own
        {"edited", '1', nullptr, "Orbanex.mtl.2.bak"}, // the same look again: already kept, and said so
        {"first", '2', nullptr, "Orbanex.mtl.bak"},    // the first look again: already kept
    };
    const ModelFolder folder;
    for (const EditStep &step : steps) {
        if (step.written != nullptr)
            folder.write("Orbanex.mtl", look(step.written));

        const Result result = run(folder.path(), "", form(std::string(1, step.choice)));

        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, switched_line(step.choice) + (step.kept_as != nullptr ? kept_line(step.kept_as) : "") +
                                     (step.found_in != nullptr ? form_line("The earlier Orbanex.mtl is also in " +
                                                                           std::string(step.found_in))
                                                               : ""));
        EXPECT_EQ(folder.read("Orbanex.mtl"), step.choice == '1' ? WITHTEX : NOTEX);
    }
    std::set<std::string> entries = SWITCHED_ENTRIES;
    entries.insert(SECOND_SAVE);
    EXPECT_EQ(folder.entry_names(), entries);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.read(SECOND_SAVE), EDITED);
}

// After a switch to the own design, the player changes that design in Textures: the active file now
// holds the earlier design, which is in neither variant any more.
TEST(Keep, AChangedOwnDesignLeavesTheEarlierOneKept)
{
    const ModelFolder folder;
    folder.write("Orbanex.mtl", NOTEX);
    ASSERT_EQ(run(folder.path(), "", form("1")).output, switched_line('1'));
    ASSERT_EQ(folder.entry_names(), MODEL_ENTRIES);
    const std::string changed = WITHTEX + "Ka 0.1 0.1 0.1\r\n";
    folder.write("Textures/_withtex.mtl", changed);

    const Result result = run(folder.path(), "", form("2"));

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, switched_line('2') + kept_line(FIRST_SAVE));
    EXPECT_EQ(folder.read(FIRST_SAVE), WITHTEX);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
}

// Two files of one size written in one tick of the clock share their last-write time, fraction and
// all, and the tools that players use on their folders carry that time on to new files, whose other
// times are new; clearing a read-only mark moves the change time. Whatever a folder went through,
// only the bytes tell whether the active file holds a variant.
struct HistoryCase {
    const char *name;
    bool holds_own_design; // else other bytes of the own design's size
    const char *history;   // what happened to the folder after its two files got one time
    bool kept;
};

const HistoryCase HISTORY_CASES[] = {
    {"OwnDesignOfTheSameTime", true, "", false},
    {"OtherBytesOfTheSameTime", false, "", true},
    {"OtherBytesCopiedWithCpA", false, "cp -a", true},
    {"OtherBytesUnpackedFromAPaxTar", false, "pax tar", true},
    {"OtherBytesWithTheReadOnlyMarkCleared", false, "read-only mark cleared", true},
};

class KeepAfterTools : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(KeepAfterTools, IsDecidedByTheBytes)
{
    const HistoryCase &history_case = GetParam();
    const ModelFolder original;
    std::string active = WITHTEX;
    if (!history_case.holds_own_design)
        active.back() = static_cast<char>(active.back() ^ 1);
    original.write("Orbanex.mtl", active);
    for (const char *name : {"Orbanex.mtl", "Textures/_withtex.mtl"})
        set_modified(original.path() / name, 1700000000, 123456700);
    const ModelFolder moved(false);
    const std::string history = history_case.history;
    const ModelFolder &folder = history == "cp -a" || history == "pax tar" ? moved : original;
    const std::string from = original.path().string();
    const std::string to = moved.path().string();
    if (history == "cp -a")
        run_command("cp -a '" + from + "/.' '" + to + "'");
    const ModelFolder archive_folder(false);
    const std::string archive = (archive_folder.path() / "model.tar").string();
    if (history == "pax tar")
        run_command("tar --format=posix -C '" + from + "' -cf '" + archive + "' . && tar -C '" + to + "' -xf '" +
                    archive + "'");
    if (history == "read-only mark cleared") {
        fs::permissions(folder.path() / "Orbanex.mtl", fs::perms(0444));
        fs::permissions(folder.path() / "Orbanex.mtl", fs::perms(0644));
    }
    ASSERT_EQ(folder.read("Orbanex.mtl"), active);

    const Result status = run(folder.path(), "", form("--status"));
    const Result result = run(folder.path(), "", form("2"));

    EXPECT_EQ(status.output, form_line(history_case.holds_own_design ? "own design" : "neither variant"));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, switched_line('2') + (history_case.kept ? kept_line(FIRST_SAVE) : ""));
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    if (history_case.kept) {
        EXPECT_EQ(folder.read(FIRST_SAVE), active);
        EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    } else {
        EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
    }
}

INSTANTIATE_TEST_SUITE_P(Keep, KeepAfterTools, ::testing::ValuesIn(HISTORY_CASES), CaseName());

// Wine gives a file of drive Z: its Linux inode number for its file ID, and one volume serial to the
// whole drive: files on two file systems can share an identity. A look of the player's own that
// shares the own design's number is told apart by its bytes, and kept.
TEST(Keep, ALookThatSharesAVariantsFileNumberIsJudgedByItsBytes)
{
    const Tmpfs model;
    {
        std::ofstream(model.path() / "Orbanex.mtl", std::ios::binary) << OLD_ACTIVE;
    }
    fs::create_directory(model.path() / "Textures");
    const Tmpfs textures(model.path() / "Textures");
    {
        std::ofstream(textures.path() / "_withtex.mtl", std::ios::binary) << WITHTEX;
        std::ofstream(textures.path() / "_notex.mtl", std::ios::binary) << NOTEX;
    }
    struct stat active {};
    struct stat own {};
    ASSERT_EQ(stat((model.path() / "Orbanex.mtl").c_str(), &active), 0);
    ASSERT_EQ(stat((textures.path() / "_withtex.mtl").c_str(), &own), 0);
    ASSERT_EQ(active.st_ino, own.st_ino) << "the two tmpfs numbered their first files differently";

    const Result status = run(model.path(), "", form("--status"));
    const Result result = run(model.path(), "", form("2"));

    EXPECT_EQ(status.output, form_line("neither variant"));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, switched_line('2') + kept_line(FIRST_SAVE));
    std::ifstream kept(model.path() / FIRST_SAVE, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), OLD_ACTIVE);
}

// A file is no second copy of itself: a variant or a save that is the active file under another name,
// a link to it or a second name of the same file, holds nothing besides it. The player's own look in
// the active file is kept before the rename takes the active file's name: through a link to it, the
// variant then shows the new look.
struct SecondNameCase {
    const char *name;
    const char *second_name; // of the active file
    bool link;               // a link to it; else another name of the same file
    std::string save;        // where the look is kept
};

const SecondNameCase SECOND_NAME_CASES[] = {
    {"AVariantThatIsALinkToTheActiveFile", "Textures/_withtex.mtl", true, FIRST_SAVE},
    {"AVariantThatIsAnotherNameOfTheActiveFile", "Textures/_withtex.mtl", false, FIRST_SAVE},
    {"ASaveThatIsAnotherNameOfTheActiveFile", "Orbanex.mtl.bak", false, SECOND_SAVE},
};

class SecondName : public ::testing::TestWithParam<SecondNameCase> {};

TEST_P(SecondName, OfTheActiveFileHoldsNoCopyOfItsLook)
{
    const SecondNameCase &second = GetParam();
    const ModelFolder folder;
    const fs::path named = folder.path() / second.second_name;
    fs::remove(named);
    if (second.link)
        fs::create_symlink(fs::path("..") / "Orbanex.mtl", named);
    else
        fs::create_hard_link(folder.path() / "Orbanex.mtl", named);

    const Result result = run(folder.path(), "", form("2"));

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, switched_line('2') + kept_line(second.save));
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(second.save), OLD_ACTIVE);
    EXPECT_EQ(folder.read(second.second_name), second.link ? NOTEX : OLD_ACTIVE);
    std::set<std::string> entries = SWITCHED_ENTRIES;
    entries.insert({second.second_name, second.save});
    EXPECT_EQ(folder.entry_names(), entries);
}

INSTANTIATE_TEST_SUITE_P(Keep, SecondName, ::testing::ValuesIn(SECOND_NAME_CASES), CaseName());

// A switch gives the new active file its variant's last-write time, as Windows' own file copy does.
TEST(Keep, TheNewActiveFileCarriesItsVariantsTime)
{
    const ModelFolder folder;
    set_modified(folder.path() / "Textures/_withtex.mtl", 1700000000, 123456700);

    ASSERT_EQ(run(folder.path(), "1\r\n").exit_status, 0);

    struct stat status {};
    ASSERT_EQ(stat((folder.path() / "Orbanex.mtl").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 123456700);
}

// On a FAT drive, which has no hard links, permission bits or attributes, the earlier look is kept
// as a whole copy, and a switch leaves nothing else behind.
TEST(Keep, OnAFatDriveTheEarlierLookIsKeptAsACopy)
{
    const FatVolume volume;
    const ModelFolder folder(true, "Orbanex", volume.path());

    const Result first = run(folder.path(), "", form("2"));
    const Result second = run(folder.path(), "", form("1"));
    const Result status = run(folder.path(), "", form("--status"));

    EXPECT_EQ(first.exit_status, 0) << first.error;
    EXPECT_EQ(first.output, switched_line('2') + kept_line(FIRST_SAVE));
    EXPECT_EQ(second.exit_status, 0) << second.error;
    EXPECT_EQ(second.output, switched_line('1'));
    EXPECT_EQ(status.output, form_line("own design"));
    EXPECT_EQ(folder.read("Orbanex.mtl"), WITHTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// Names of other forms are no saves and are left alone; a new save takes the name after the highest
// save, as numbered backups do, so that none replaces another.
TEST(Keep, ASaveNeverReplacesAnother)
{
    const ModelFolder folder;
    const std::map<std::string, std::string> others = {
        {"Orbanex.mtl.bak", "look A"},      {"Orbanex.mtl.3.bak", "look B"},   {"Orbanex.mtl.02.bak", "not a save"},
        {"Orbanex.mtl.bak.old", "not one"}, {"Orbanex.mtl.x.bak", "nor this"},
    };
    for (const auto &[name, bytes] : others)
        folder.write(name, bytes);
    folder.make_folder("Orbanex.mtl.4.bak");
    const auto before = folder.snapshot();

    const Result result = run(folder.path(), "", form("2"));

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, switched_line('2') + kept_line("Orbanex.mtl.5.bak"));
    auto expected = before;
    expected["Orbanex.mtl"] = NOTEX;
    expected["Orbanex.mtl.5.bak"] = OLD_ACTIVE;
    EXPECT_EQ(folder.snapshot(), expected);
}

// A save numbered at the end of the range (a downloaded folder may hold one) stops no keeping: the
// next save takes the lowest free number.
TEST(Keep, PastTheLargestSaveNumberTheLowestFreeOneIsTaken)
{
    const ModelFolder folder;
    folder.write(FIRST_SAVE, "look A");
    folder.write("Orbanex.mtl.999999999.bak", "look B");
    folder.make_folder("Orbanex.mtl.2.bak");

    const Result result = run(folder.path(), "", form("2"));

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, switched_line('2') + kept_line("Orbanex.mtl.3.bak"));
    EXPECT_EQ(folder.read("Orbanex.mtl.3.bak"), OLD_ACTIVE);
    EXPECT_EQ(folder.read(FIRST_SAVE), "look A");
    EXPECT_EQ(folder.read("Orbanex.mtl.999999999.bak"), "look B");
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
}

} // namespace
