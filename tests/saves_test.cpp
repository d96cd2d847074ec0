// Velmora --saves lists the saves, oldest first, one line each and nothing else on standard output:
// the name, the date and time of the look it holds (in local time, summer time included), the size
// in bytes, and the variant whose bytes it holds today, in columns a script splits at blanks.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <cstdint>
#include <gtest/gtest.h>

using namespace velmora_test;

namespace {

const std::string LOOK_A = material_bytes("look A");
const std::string LOOK_B = material_bytes("look B, a little longer");

// 2026-01-15 12:00 and 2026-07-01 12:00 UTC: 13:00 and 14:00 in Berlin, in winter and in summer.
constexpr std::int64_t IN_WINTER = 1768478400;
constexpr std::int64_t IN_SUMMER = 1782907200;

struct Save {
    std::string bytes;
    std::int64_t modified;
};

// A line of --saves, as a person reads it and a script splits it, without its line end.
std::string save_line(const std::string &name, const std::string &date, const std::string &bytes,
                      const std::string &holds = "")
{
    // The name fills 22 columns, and two blanks at least part it from the date.
    std::string line = name + std::string(name.size() + 2 < 22 ? 22 - name.size() : 2, ' ') + date;
    const std::string size = std::to_string(bytes.size());
    line += std::string(size.size() < 12 ? 12 - size.size() : 0, ' ') + size;
    return holds.empty() ? line : line + "  " + holds;
}

std::string lines_of(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += form_line(line);
    return text;
}

struct SavesCase {
    const char *name;
    std::map<std::string, Save> saves; // and other files named like them
    std::vector<std::string> folders;  // named like saves
    std::vector<std::string> output;
    std::vector<std::string> error;
    const char *zone = "Europe/Berlin";
};

// 2006-03-20 12:00 UTC: 07:00 in New York, where summer time began on 2 April in 2006 and begins in
// March since 2007.
constexpr std::int64_t BEFORE_THE_RULES_CHANGED = 1142856000;

const SavesCase SAVES_CASES[] = {
    // By number, oldest first, whatever the dates: 10 after 2.
    {"OldestFirstWithTheirDates",
     {{"Orbanex.mtl.10.bak", {LOOK_B, IN_WINTER}},
      {"Orbanex.mtl.bak", {LOOK_A, IN_WINTER}},
      {"Orbanex.mtl.2.bak", {OLD_ACTIVE, IN_SUMMER}}},
     {},
     {save_line("Orbanex.mtl.bak", "2026-01-15 13:00", LOOK_A),
      save_line("Orbanex.mtl.2.bak", "2026-07-01 14:00", OLD_ACTIVE),
      save_line("Orbanex.mtl.10.bak", "2026-01-15 13:00", LOOK_B)},
     {}},
    {"SavesThatHoldAVariantsBytes",
     {{"Orbanex.mtl.bak", {NOTEX, IN_SUMMER}}, {"Orbanex.mtl.3.bak", {WITHTEX, IN_SUMMER}}},
     {},
     {save_line("Orbanex.mtl.bak", "2026-07-01 14:00", NOTEX, "standard colours"),
      save_line("Orbanex.mtl.3.bak", "2026-07-01 14:00", WITHTEX, "own design")},
     {}},
    // A player who keeps looks by date has made saves of eight digits, and a save may have nine: the
    // date is two blanks after any of them.
    {"LongNamesAndTheDate",
     {{"Orbanex.mtl.20261216.bak", {LOOK_A, IN_WINTER}}, {"Orbanex.mtl.999999999.bak", {LOOK_B, IN_SUMMER}}},
     {},
     {save_line("Orbanex.mtl.20261216.bak", "2026-01-15 13:00", LOOK_A),
      save_line("Orbanex.mtl.999999999.bak", "2026-07-01 14:00", LOOK_B)},
     {}},
    // A save of no bytes says so: its size is 0, never blank.
    {"AnEmptySave",
     {{"Orbanex.mtl.bak", {"", IN_WINTER}}},
     {},
     {save_line("Orbanex.mtl.bak", "2026-01-15 13:00", "")},
     {}},
    // A date of another year, by that year's rules of the zone.
    {"ADateByTheRulesOfItsYear",
     {{"Orbanex.mtl.bak", {LOOK_A, BEFORE_THE_RULES_CHANGED}}},
     {},
     {save_line("Orbanex.mtl.bak", "2006-03-20 07:00", LOOK_A)},
     {},
     "America/New_York"},
    // Names of other forms, and a folder, are no saves; nor is a number of ten digits or more, which
    // would wrap in 32 bits (4294967298 to 2).
    {"NoSave",
     {{"Orbanex.mtl.1.bak", {LOOK_A, IN_WINTER}},
      {"Orbanex.mtl.bak.old", {LOOK_A, IN_WINTER}},
      {"Orbanex.mtl.1000000000.bak", {LOOK_A, IN_WINTER}},
      {"Orbanex.mtl.4294967298.bak", {LOOK_A, IN_WINTER}}},
     {"Orbanex.mtl.bak"},
     {},
     {"There is no save of Orbanex.mtl (Orbanex.mtl.bak, .2.bak, ...) here."}},
};

class Saves : public ::testing::TestWithParam<SavesCase> {};

TEST_P(Saves, AreListedOldestFirst)
{
    const SavesCase &saves = GetParam();
    const ModelFolder folder;
    for (const auto &[name, save] : saves.saves) {
        folder.write(name, save.bytes);
        set_modified(folder.path() / name, save.modified, 0);
    }
    for (const std::string &name : saves.folders)
        folder.make_folder(name);
    const auto before = folder.snapshot();
    RunSetup setup;
    setup.arguments = {"--saves"};
    setup.environment = {{"TZ", saves.zone}};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, lines_of(saves.output));
    EXPECT_EQ(result.error, lines_of(saves.error));
    EXPECT_EQ(folder.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Forms, Saves, ::testing::ValuesIn(SAVES_CASES), CaseName());

// A folder that holds saves alone (a player removed Orbanex.mtl and Textures) is a model folder for
// every form that answers there: --restore brings a save back, so --saves lists them and --status
// says that no active material file is there. A folder named like a save is no save, and leaves the
// folder no model folder, for all three.
struct SavesAloneCase {
    const char *name;
    std::vector<std::string> arguments;
    bool save_is_a_folder;
    int exit_status;
    std::vector<std::string> output;
    std::vector<std::string> error;
};

const std::string NO_MODEL_FOLDER = "Neither Orbanex.mtl nor a Textures folder is here: this is no model folder.";

const SavesAloneCase SAVES_ALONE_CASES[] = {
    {"Saves", {"--saves"}, false, 0, {save_line("Orbanex.mtl.bak", "2026-01-15 13:00", LOOK_A)}, {}},
    {"Status", {"--status"}, false, 0, {"no active material file"}, {}},
    {"Restore", {"--restore"}, false, 0, {"Restored Orbanex.mtl.bak"}, {}},
    {"SavesOfAFolder", {"--saves"}, true, 1, {}, {NO_MODEL_FOLDER}},
    {"StatusOfAFolder", {"--status"}, true, 1, {}, {NO_MODEL_FOLDER}},
    {"RestoreOfAFolder",
     {"--restore"},
     true,
     1,
     {},
     {"There is no save of Orbanex.mtl (Orbanex.mtl.bak, .2.bak, ...) here."}},
};

class SavesAlone : public ::testing::TestWithParam<SavesAloneCase> {};

TEST_P(SavesAlone, AreAModelFolderForEveryForm)
{
    const SavesAloneCase &alone = GetParam();
    const ModelFolder folder(false);
    if (alone.save_is_a_folder) {
        folder.make_folder("Orbanex.mtl.bak");
    } else {
        folder.write("Orbanex.mtl.bak", LOOK_A);
        set_modified(folder.path() / "Orbanex.mtl.bak", IN_WINTER, 0);
    }
    auto expected = folder.snapshot();
    if (alone.arguments.front() == "--restore" && alone.exit_status == 0)
        expected["Orbanex.mtl"] = LOOK_A;
    RunSetup setup;
    setup.arguments = alone.arguments;
    setup.environment = {{"TZ", "Europe/Berlin"}};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, alone.exit_status);
    EXPECT_EQ(result.output, lines_of(alone.output));
    EXPECT_EQ(result.error, lines_of(alone.error));
    EXPECT_EQ(folder.snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, SavesAlone, ::testing::ValuesIn(SAVES_ALONE_CASES), CaseName());

// A folder that is no model folder has no saves to list: said as --status says it, with status 1.
TEST(Saves, OfAFolderThatIsNoModelFolderAreRefused)
{
    const ModelFolder folder(false);
    RunSetup setup;
    setup.arguments = {"--saves"};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, form_line(NO_MODEL_FOLDER));
}

} // namespace
