// Velmora --restore [SAVE] brings back the newest save, or the named one, as a switch brings a
// variant: the look that Orbanex.mtl held is kept first where it exists nowhere else, and the save
// stays.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <gtest/gtest.h>

using namespace velmora_test;

namespace {

const std::string LOOK_A = material_bytes("look A");
const std::string LOOK_B = material_bytes("look B");

struct RestoreCase {
    const char *name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> files; // what the folder holds beside Textures
    int exit_status;
    std::vector<std::string> output;          // lines of standard output
    std::vector<std::string> error;           // lines of standard error
    std::map<std::string, std::string> after; // what the folder holds afterwards
};

const RestoreCase RESTORE_CASES[] = {
    // The newest save is the one with the highest number; the replaced look is a variant's.
    {"NewestSave",
     {"--restore"},
     {{"Orbanex.mtl", NOTEX}, {"Orbanex.mtl.bak", LOOK_A}, {"Orbanex.mtl.2.bak", LOOK_B}},
     0,
     {"Restored Orbanex.mtl.2.bak", "The earlier Orbanex.mtl is also in Textures*_notex.mtl"},
     {},
     {{"Orbanex.mtl", LOOK_B}, {"Orbanex.mtl.bak", LOOK_A}, {"Orbanex.mtl.2.bak", LOOK_B}}},
    // A look that exists nowhere else is kept first, after the highest save.
    {"NamedSaveOverALookOfItsOwn",
     {"--restore", "Orbanex.mtl.bak"},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}, {"Orbanex.mtl.2.bak", LOOK_B}},
     0,
     {"Restored Orbanex.mtl.bak", "Kept the earlier Orbanex.mtl as Orbanex.mtl.3.bak"},
     {},
     {{"Orbanex.mtl", LOOK_A},
      {"Orbanex.mtl.bak", LOOK_A},
      {"Orbanex.mtl.2.bak", LOOK_B},
      {"Orbanex.mtl.3.bak", OLD_ACTIVE}}},
    // A look that a save holds already is not kept again.
    {"OverALookThatASaveHolds",
     {"--restore", "Orbanex.mtl.2.bak"},
     {{"Orbanex.mtl", LOOK_A}, {"Orbanex.mtl.bak", LOOK_A}, {"Orbanex.mtl.2.bak", LOOK_B}},
     0,
     {"Restored Orbanex.mtl.2.bak", "The earlier Orbanex.mtl is also in Orbanex.mtl.bak"},
     {},
     {{"Orbanex.mtl", LOOK_B}, {"Orbanex.mtl.bak", LOOK_A}, {"Orbanex.mtl.2.bak", LOOK_B}}},
    {"WithoutAnActiveFile",
     {"--restore"},
     {{"Orbanex.mtl.bak", LOOK_A}},
     0,
     {"Restored Orbanex.mtl.bak"},
     {},
     {{"Orbanex.mtl", LOOK_A}, {"Orbanex.mtl.bak", LOOK_A}}},
    {"SaveThatIsActiveAlready",
     {"--restore"},
     {{"Orbanex.mtl", LOOK_A}, {"Orbanex.mtl.bak", LOOK_A}},
     0,
     {"Orbanex.mtl already holds Orbanex.mtl.bak"},
     {},
     {{"Orbanex.mtl", LOOK_A}, {"Orbanex.mtl.bak", LOOK_A}}},
    {"NoSave",
     {"--restore"},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak.old", LOOK_A}},
     1,
     {},
     {"There is no save of Orbanex.mtl (Orbanex.mtl.bak, .2.bak, ...) here."},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak.old", LOOK_A}}},
    // Numbers of ten digits are no save numbers, however they read in 32 bits (4294967298 as 2):
    // neither the newest save, nor counted when the next save is numbered, nor a save that holds a
    // look already.
    {"SaveNumbersOfTenDigits",
     {"--restore"},
     {{"Orbanex.mtl", OLD_ACTIVE},
      {"Orbanex.mtl.bak", LOOK_A},
      {"Orbanex.mtl.1000000000.bak", OLD_ACTIVE},
      {"Orbanex.mtl.4294967298.bak", LOOK_B}},
     0,
     {"Restored Orbanex.mtl.bak", "Kept the earlier Orbanex.mtl as Orbanex.mtl.2.bak"},
     {},
     {{"Orbanex.mtl", LOOK_A},
      {"Orbanex.mtl.bak", LOOK_A},
      {"Orbanex.mtl.2.bak", OLD_ACTIVE},
      {"Orbanex.mtl.1000000000.bak", OLD_ACTIVE},
      {"Orbanex.mtl.4294967298.bak", LOOK_B}}},
    {"ASaveNumberOfTenDigitsNamed",
     {"--restore", "Orbanex.mtl.4294967298.bak"},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}, {"Orbanex.mtl.4294967298.bak", LOOK_B}},
     1,
     {},
     {"Orbanex.mtl.4294967298.bak is no save of Orbanex.mtl in this folder."},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}, {"Orbanex.mtl.4294967298.bak", LOOK_B}}},
    // Only the name of a save in this folder: no path, no other file.
    {"SaveThatIsNotThere",
     {"--restore", "Orbanex.mtl.3.bak"},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}},
     1,
     {},
     {"Orbanex.mtl.3.bak is no save of Orbanex.mtl in this folder."},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}}},
    // "1" is no save number: the first save has none.
    {"TheFirstSaveNumbered",
     {"--restore"},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.1.bak", LOOK_A}},
     1,
     {},
     {"There is no save of Orbanex.mtl (Orbanex.mtl.bak, .2.bak, ...) here."},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.1.bak", LOOK_A}}},
    // The current folder in front, as tab completion types it: ".\" on Windows, "./" on Linux.
    {"SaveNamedWithTheCurrentFolder",
     {"--restore", ".*Orbanex.mtl.bak"},
     {{"Orbanex.mtl", NOTEX}, {"Orbanex.mtl.bak", LOOK_A}},
     0,
     {"Restored Orbanex.mtl.bak", "The earlier Orbanex.mtl is also in Textures*_notex.mtl"},
     {},
     {{"Orbanex.mtl", LOOK_A}, {"Orbanex.mtl.bak", LOOK_A}}},
    // Only the name of a save in this folder: no path, no other file.
    {"SaveWithAPath",
     {"--restore", "../Orbanex.mtl.bak"},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}},
     1,
     {},
     {"--restore takes the name of a save in this folder, such as Orbanex.mtl.2.bak."},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}}},
    {"AFileInAnotherFolder",
     {"--restore", "Textures/_notex.mtl"},
     {{"Orbanex.mtl", OLD_ACTIVE}},
     1,
     {},
     {"--restore takes the name of a save in this folder, such as Orbanex.mtl.2.bak."},
     {{"Orbanex.mtl", OLD_ACTIVE}}},
    {"AnEmptyName",
     {"--restore", ""},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}},
     1,
     {},
     {"--restore takes the name of a save in this folder, such as Orbanex.mtl.2.bak."},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", LOOK_A}}},
    // A message longer than a console window is wide stays one line for a program that reads it.
    {"ALongNameThatIsNoSave",
     {"--restore", "a-very-long-name-of-a-file-that-is-no-save-of-the-model.mtl"},
     {{"Orbanex.mtl", OLD_ACTIVE}},
     1,
     {},
     {"a-very-long-name-of-a-file-that-is-no-save-of-the-model.mtl is no save of Orbanex.mtl in this folder."},
     {{"Orbanex.mtl", OLD_ACTIVE}}},
    {"AFileThatIsNoSave",
     {"--restore", "Orbanex.mtl.bak.old"},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak.old", LOOK_A}},
     1,
     {},
     {"Orbanex.mtl.bak.old is no save of Orbanex.mtl in this folder."},
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak.old", LOOK_A}}},
};

// A text with the program's separator in place of '*'.
std::string with_separator(std::string text)
{
    const std::size_t star = text.find('*');
    if (star != std::string::npos)
        text.replace(star, 1, under_launcher() ? "\\" : "/");
    return text;
}

// The lines as the program writes them.
std::string lines_of(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += form_line(with_separator(line));
    return text;
}

class Restore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(Restore, BringsBackASaveAndLosesNoLook)
{
    const RestoreCase &restore = GetParam();
    const ModelFolder folder;
    folder.remove("Orbanex.mtl");
    for (const auto &[name, bytes] : restore.files)
        folder.write(name, bytes);
    RunSetup setup;
    for (const std::string &argument : restore.arguments)
        setup.arguments.push_back(with_separator(argument));

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, restore.exit_status);
    EXPECT_EQ(result.output, lines_of(restore.output));
    EXPECT_EQ(result.error, lines_of(restore.error));
    std::map<std::string, std::string> after = restore.after;
    after["Textures"] = "<folder>";
    after["Textures/_withtex.mtl"] = WITHTEX;
    after["Textures/_notex.mtl"] = NOTEX;
    EXPECT_EQ(folder.snapshot(), after);
}

INSTANTIATE_TEST_SUITE_P(Saves, Restore, ::testing::ValuesIn(RESTORE_CASES), CaseName());

} // namespace
