// Faults that only the Windows program meets, under Wine: other programs holding the active file
// open, the read-only attribute, copies that killed runs left behind, the ways in which launchers
// start it, a Windows pipe, a save that does not fit, and a Wine server of the tests' own.
#include "crash_explorer.h"
#include "error_explorer.h"
#include "other_programs.h"
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace velmora_test;

namespace {

std::string read_whole(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_whole(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    if (!file.flush())
        throw std::runtime_error("writing " + path.string() + " failed");
}

// Runs the Windows helper in the model folder with `arguments` and `input`.
Result run_helper(const ModelFolder &folder, const std::vector<std::string> &arguments, const std::string &input = "")
{
    RunSetup setup;
    setup.program = windows_helper_path();
    setup.arguments = arguments;
    return run(folder.path(), input, setup);
}

// The program under test as a Windows program names it: Wine shows the Unix root as drive Z.
std::string windows_path(const std::string &path)
{
    std::string windows = "Z:" + path;
    for (char &letter : windows)
        letter = letter == '/' ? '\\' : letter;
    return windows;
}

// The file attributes of `name` in the model folder, as Windows gives them.
unsigned long attributes_of(const ModelFolder &folder, const std::string &name)
{
    const Result result = run_helper(folder, {"attributes", name});
    if (result.exit_status != 0)
        throw std::runtime_error("no attributes for " + name + ": " + result.output);
    return std::stoul(result.output, nullptr, 16);
}

constexpr unsigned long HIDDEN = 0x2;

const std::string EDITED_IN_PLACE = OLD_ACTIVE + "# written in place after the switch failed\r\n";

// The staging copies in the folder.
std::vector<std::string> staging_copies(const ModelFolder &folder)
{
    std::vector<std::string> copies;
    for (const std::string &entry : folder.entry_names()) {
        if (is_staging_copy(entry))
            copies.push_back(entry);
    }
    return copies;
}

// The Wine server closes a killed program's files a moment after it has gone, and only then removes
// those that were marked for deletion.
bool copies_go_within(const ModelFolder &folder, std::chrono::milliseconds time)
{
    return within(time, [&] { return staging_copies(folder).empty(); });
}

// Starts the helper that holds `name` in the model folder open, without delete sharing (with
// `exclusive`, without any sharing), or with `how` "map", mapped into memory, until the test ends it,
// and returns once it has the file.
Process hold(const ModelFolder &folder, const std::string &name, bool exclusive = false,
             const std::string &how = "hold")
{
    RunSetup setup;
    setup.program = windows_helper_path();
    setup.arguments = {how, name, "600000"};
    if (exclusive)
        setup.arguments.push_back("exclusive");
    Process holder = start(folder.path(), setup);
    if (!read_until(holder, "held\r\n", run_timeout()))
        throw std::runtime_error("the helper did not get hold of " + name);
    return holder;
}

// Ends the helper, which lets go of what it held.
void let_go(Process &holder)
{
    kill(holder.pid, SIGKILL);
    finish(holder);
}

// True while the Windows program pauses between two attempts, as after a rename that another
// program's hold refused: Wine's Sleep waits in a select on no descriptors, which its main thread
// shows in /proc (x86-64 select and pselect6 where qemu runs Wine, or those of i386).
bool pauses(const Process &program)
{
    std::ifstream call("/proc/" + std::to_string(program.pid) + "/syscall");
    std::string number, descriptors, reading, writing;
    call >> number >> descriptors >> reading >> writing;
    static const std::set<std::string> SELECTS = {"23", "270", "142", "308"};
    return SELECTS.count(number) == 1 && descriptors == "0x0" && reading == "0x0" && writing == "0x0";
}

// True once the process is stopped by a signal.
bool is_stopped(const Process &program)
{
    std::ifstream status("/proc/" + std::to_string(program.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0)
            return line.find('T') != std::string::npos;
    }
    return false;
}

// Waits until the program pauses between two attempts, and stops it there, so that its few seconds
// of patience last while the test looks; false when it never paused. The first pauses last a few
// milliseconds: a program that has left its pause by the time it stops is let go on, and looked at
// again. A program stopped within its pause still shows it.
bool stopped_in_a_pause(const Process &program)
{
    bool stopped = false;
    (void)within(run_timeout(), [&] {
        if (!still_running(program, {}))
            return true;
        if (!pauses(program) || kill(program.pid, SIGSTOP) != 0)
            return false;
        (void)within(run_timeout(), [&] { return is_stopped(program); });
        stopped = pauses(program);
        if (!stopped)
            kill(program.pid, SIGCONT);
        return stopped;
    });
    return stopped;
}

void go_on(const Process &program)
{
    kill(program.pid, SIGCONT);
}

// Wine as root ignores the read-only attribute; the program itself refuses, as Windows does.
TEST(ReadOnlyActiveFile, IsRefused)
{
    const ModelFolder folder;
    ASSERT_EQ(chmod((folder.path() / "Orbanex.mtl").c_str(), 0444), 0);

    const Result result = run(folder.path(), "2\r\n\r\n");

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(copy_failure_reason(result.output), "The file is read-only") << result.output;
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
}

// Windows gives its messages in the user's language, and the console may not show its letters: the
// reason is the English message on a German Windows too.
TEST(Reasons, AreInEnglishOnAGermanWindows)
{
    const ModelFolder folder;
    folder.remove("Orbanex.mtl");
    folder.make_folder("Orbanex.mtl");
    RunSetup setup;
    setup.environment = {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}};

    const Result result = run(folder.path(), "2\r\n\r\n", setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(copy_failure_reason(result.output), "Access denied") << result.output;
}

// A copy that a killed run left behind is removed by the next switch; a copy that a running switch
// holds (open without delete sharing) and names of another form stay.
TEST(AbandonedCopies, AreRemovedWhileCopiesInUseStay)
{
    const ModelFolder folder;
    PlantedCopies copies;
    copies.plant(folder);
    Process holder = hold(folder, copies.in_use);

    const Result result = run(folder.path(), "2\r\n");
    let_go(holder);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.entry_names(), copies.entries_after_a_switch());
}

ino_t inode_of(const ModelFolder &folder, const std::string &name)
{
    struct stat status {};
    if (stat((folder.path() / name).c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + name);
    return status.st_ino;
}

// Another program may hold the active file open without delete sharing (a virus scanner, an
// indexer) or map it into memory (the game): it can then not be renamed over, and the switch tries
// the rename again for a few seconds. It has kept the earlier file by then, and a save, once made,
// stays: a file of its own, which holds the earlier look whatever is later written into the active
// file, and which the next switch knows by its bytes.
class HeldActiveFile : public ::testing::TestWithParam<const char *> {};

std::string hold_name(const ::testing::TestParamInfo<const char *> &how)
{
    return std::string(how.param) == "hold" ? "HeldOpen" : "Mapped";
}

// The copy is hidden and marked for deletion while the switch waits: a player who sees nothing happen
// and closes the window leaves nothing but the save.
TEST_P(HeldActiveFile, ARunKilledWhileItWaitsLeavesOnlyItsSave)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", false, GetParam());
    Process switching = start(folder.path());
    send(switching, "2\r\n");
    ASSERT_TRUE(stopped_in_a_pause(switching)) << "the switch never waited for the holder";
    ASSERT_TRUE(std::filesystem::exists(folder.path() / FIRST_SAVE)) << "the switch waited before it kept the look";
    ASSERT_EQ(staging_copies(folder).size(), 1U);
    EXPECT_EQ(attributes_of(folder, staging_copies(folder).front()) & HIDDEN, HIDDEN);

    kill(switching.pid, SIGKILL);
    finish(switching);

    EXPECT_TRUE(copies_go_within(folder, run_timeout()));
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    EXPECT_NE(inode_of(folder, FIRST_SAVE), inode_of(folder, "Orbanex.mtl"));
    let_go(holder);

    const Result clean = run(folder.path(), "2\r\n");

    EXPECT_EQ(clean.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    EXPECT_EQ(attributes_of(folder, "Orbanex.mtl") & HIDDEN, 0UL);
}

// Held for longer than the switch waits: the switch pauses and tries again, then fails and changes
// nothing, and its save stays. The holder holds throughout.
TEST_P(HeldActiveFile, TooLongIsReportedAndNothingIsLost)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", false, GetParam());
    Process switching = start(folder.path());
    send(switching, "2\r\n\r\n");

    EXPECT_TRUE(within(run_timeout(), [&] { return pauses(switching); })) << "the switch never waited";
    const Result result = finish(switching);
    EXPECT_TRUE(still_running(holder, {}));
    let_go(holder);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(copy_failure_reason(result.output), "") << result.output;
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    EXPECT_TRUE(copies_go_within(folder, run_timeout()));
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    // The game, a mod manager or an editor writes the active file in place: the save keeps its look.
    folder.write("Orbanex.mtl", EDITED_IN_PLACE);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);

    EXPECT_EQ(run(folder.path(), "2\r\n").exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.read(SECOND_SAVE), EDITED_IN_PLACE);
    std::set<std::string> entries = SWITCHED_ENTRIES;
    entries.insert(SECOND_SAVE);
    EXPECT_EQ(folder.entry_names(), entries);
}

RunSetup form(const std::string &choice)
{
    RunSetup setup;
    setup.arguments = {choice};
    return setup;
}

RunSetup form_with(const std::vector<std::string> &arguments)
{
    RunSetup setup;
    setup.arguments = arguments;
    return setup;
}

// The game maps the active file. The player clicks the shortcut for 2, sees nothing for a few
// seconds, and clicks again: the second run finds the first run's save and counts on it. The first
// gives up, the game lets go, and the second run's switch happens: the look is in the save.
TEST(MappedActiveFile, TwoClicksLoseNoLook)
{
    const ModelFolder folder;
    Process mapper = hold(folder, "Orbanex.mtl", false, "map");
    Process first = start(folder.path(), form("2"));
    ASSERT_TRUE(within(run_timeout(), [&] { return pauses(first); })) << "the first run never waited for the game";
    Process second = start(folder.path(), form("2"));
    // The second run waits too, past its search for saves: it is held there until the game has let go.
    ASSERT_TRUE(stopped_in_a_pause(second)) << "the second run never waited for the game";
    ASSERT_TRUE(ends_within(first, run_timeout()));
    const Result first_result = finish(first);
    let_go(mapper);
    go_on(second);
    const Result second_result = finish(second);

    EXPECT_EQ(first_result.exit_status, 1);
    EXPECT_EQ(first_result.output, kept_line(FIRST_SAVE));
    EXPECT_EQ(second_result.exit_status, 0);
    EXPECT_EQ(second_result.output, "Switched to standard colours (" + variant_path("_notex.mtl") +
                                        ")\r\nThe earlier Orbanex.mtl is also in " + FIRST_SAVE + "\r\n");
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// While a switch waits for another program to let go of the active file, its copy is its own: no
// other program can delete it, and the switch happens once the file is free.
TEST(HeldActiveFile, TheWaitingSwitchsCopyCannotBeDeleted)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl");
    Process switching = start(folder.path(), form("2"));
    ASSERT_TRUE(stopped_in_a_pause(switching)) << "the switch never waited for the holder";
    ASSERT_EQ(staging_copies(folder).size(), 1U);
    const std::string copy = staging_copies(folder).front();

    const Result deleting = run_helper(folder, {"delete", copy});
    let_go(holder);
    go_on(switching);
    const Result result = finish(switching);

    EXPECT_EQ(deleting.output, "error 32\r\n"); // ERROR_SHARING_VIOLATION
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// Choosing the look that is active already writes nothing, and so needs nothing of the program that
// holds the file: it succeeds while the holder still holds it.
TEST(HeldActiveFile, ChoosingTheActiveLookWritesNothing)
{
    const ModelFolder folder;
    folder.write("Orbanex.mtl", NOTEX);
    const ino_t before = inode_of(folder, "Orbanex.mtl");
    Process holder = hold(folder, "Orbanex.mtl");

    const Result result = run(folder.path(), "", form("2"));
    EXPECT_TRUE(still_running(holder, {}));
    let_go(holder);

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, "Already the standard colours (" + variant_path("_notex.mtl") + ")\r\n");
    EXPECT_EQ(inode_of(folder, "Orbanex.mtl"), before);
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
}

// Held open without delete sharing, or mapped into memory, for a moment: the switch meets the hold,
// pauses and tries again, and once the holder lets go it switches, and leaves an active file that is
// not hidden.
class BriefHold : public ::testing::TestWithParam<const char *> {};

TEST_P(BriefHold, IsWaitedFor)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", false, GetParam());
    Process switching = start(folder.path());
    send(switching, "2\r\n");
    ASSERT_TRUE(stopped_in_a_pause(switching)) << "the switch never met the hold";
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    let_go(holder);
    go_on(switching);

    const Result result = finish(switching);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner());
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    EXPECT_EQ(attributes_of(folder, "Orbanex.mtl") & HIDDEN, 0UL);
}

INSTANTIATE_TEST_SUITE_P(ActiveFile, BriefHold, ::testing::Values("hold", "map"), hold_name);
INSTANTIATE_TEST_SUITE_P(ActiveFile, HeldActiveFile, ::testing::Values("hold", "map"), hold_name);

// The copy is marked for deletion from the moment it exists, so a run killed while it writes the
// copy leaves nothing, every time. The tracer kills the program when it has written a part of its
// copy: early, halfway and near the end.
TEST(KilledSwitch, WhileWritingItsCopyLeavesNothing)
{
    std::mt19937 random(17);
    const ModelFolder folder;
    const std::size_t size = std::size_t{100} << 20;
    folder.write("Textures/_notex.mtl", random_bytes(random, size));
    for (const std::size_t part : {std::size_t{1} << 20, size / 2, size - (std::size_t{4} << 20)}) {
        RunSetup setup;
        setup.wrapper = {syscall_tracer_path(), "--kill-after-bytes", std::to_string(part), "--"};

        const Result result = run(folder.path(), "2\r\n", setup);

        EXPECT_EQ(result.exit_status, 128 + SIGKILL) << "killed after " << part << " bytes";
        EXPECT_TRUE(copies_go_within(folder, run_timeout())) << "killed after " << part << " bytes";
        EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE) << "killed after " << part << " bytes";
        EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES) << "killed after " << part << " bytes";
    }
}

// A form from the command line waits for Enter only where a person can see the window and answer in
// it, and would miss its answer otherwise: a console that Windows opened for this run alone, with a
// window that is shown (neither hidden nor minimised), and standard input that is that console.
// There every answer waits, a failed switch's, a restore's and an unknown option's among them, but a
// switch that happened closes the window at once. Launchers start programs in every other way too,
// and there nothing waits.
struct LaunchCase {
    const char *name;
    const char *how; // as windows_helper.exe launch takes it
    const char *form;
    // The lines that its console window shows while it waits, or "" where it must not wait, and the
    // status with which it then ends, after what it wrote to the launcher's own standard output.
    std::string screen;
    int ended;
    std::string passed_on = "";
    bool with_a_save = false;                  // Orbanex.mtl.bak holds a look of its own before
    const std::string *active_after = nullptr; // nullptr: the folder stays as it was
};

const std::string PRESS_ENTER = "Press Enter to close this window.\r\n";
const std::string USAGE_LINE = "Usage: Velmora [1|2|--status|--saves|--restore [SAVE]|--version|--help]\r\n";
const std::string SAVED_LOOK = material_bytes("a look of the player's own");

// Longer than a console window is wide, after "unknown option: ".
constexpr char LONG_OPTION[] = "--status-in-words-that-a-person-reads-in-a-console-window-of-80-columns";

const LaunchCase LAUNCH_CASES[] = {
    // A switch whose variant is missing.
    {"FromAShortcut", "new-console", "1", not_found_line("_withtex.mtl") + PRESS_ENTER, 1},
    {"InAHiddenWindow", "new-console-hidden", "1", "", 1},
    {"WithInputFromAPipe", "new-console-piped", "1", "", 1},
    {"WithoutAWindow", "no-window", "1", "", 1},
    {"WithoutAConsole", "detached", "1", "", 1},
    {"InAConsoleItShares", "shared-console", "1", "", 1},
    {"OnAWindowStationNobodySees", "hidden-station", "1", "", 1},
    // A switch that happened: the window closes at once.
    {"SwitchFromAShortcut", "new-console", "2", "", 0, "", false, &NOTEX},
    // An answer that a person must read waits as a failed switch does; a script's does not.
    {"StatusFromAShortcut", "new-console", "--status", "neither variant\r\n" + PRESS_ENTER, 0},
    {"StatusWithInputFromAPipe", "new-console-piped", "--status", "", 0, "neither variant\r\n"},
    // A mod manager may start its tools minimised: nobody looks at such a window.
    {"StatusInAMinimizedWindow", "new-console-minimized", "--status", "", 0},
    {"StatusInAMinimizedActiveWindow", "new-console-minimized-active", "--status", "", 0},
    {"StatusInAWindowMinimizedForAnother", "new-console-minimize", "--status", "", 0},
    {"SavesFromAShortcut", "new-console", "--saves",
     "There is no save of Orbanex.mtl (Orbanex.mtl.bak, .2.bak, ...) here.\r\n" + PRESS_ENTER, 0},
    // A restore says which save came back, and where the look it replaced went.
    {"RestoreFromAShortcut", "new-console", "--restore",
     "Restored Orbanex.mtl.bak\r\nKept the earlier Orbanex.mtl as Orbanex.mtl.2.bak\r\n" + PRESS_ENTER, 0, "", true,
     &SAVED_LOOK},
    {"RestoreStartedByAProgram", "no-window", "--restore", "", 0, "", true, &SAVED_LOOK},
    // An option that Velmora does not know: the usage, where it can be read, and a message broken to
    // fit the window (a pipe gets it on one line).
    {"UnknownOptionFromAShortcut", "new-console", LONG_OPTION,
     "unknown option:\r\n" + std::string(LONG_OPTION) + "\r\n" + USAGE_LINE + PRESS_ENTER, 64},
    {"UnknownOptionStartedByAProgram", "no-window", "--stat", "", 64},
};

class ConsoleWindow : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(ConsoleWindow, WaitsOnlyWhereAPersonCanAnswer)
{
    const LaunchCase &launch = GetParam();
    const ModelFolder folder;
    folder.remove("Textures/_withtex.mtl");
    if (launch.with_a_save)
        folder.write(FIRST_SAVE, SAVED_LOOK);
    const auto files_before = folder.snapshot();
    const bool waits = !launch.screen.empty();

    // A run that ends by itself is given all the time it needs. One that waits is looked at once
    // its console reads for it: Wine's console host then says so on its debug channel, and the window
    // must show the lines that the run waits under. Only then does the helper attach to the console
    // to read them, which a run that has still to decide would count as another process in it.
    RunSetup setup;
    setup.program = windows_helper_path();
    setup.arguments = {"launch", launch.how, waits ? "0" : "90000", windows_path(program_path()), launch.form};
    setup.environment = {{"VELMORA_TEST_WINEDEBUG", "-all,trace+console"}};
    Process helper = start(folder.path(), setup);
    const bool read_its_console = waits && error_shows(helper, ":trace:console:read_console", run_timeout());
    if (waits)
        send(helper, "look\n");
    const Result result = finish(helper);

    EXPECT_EQ(read_its_console, waits) << "the run never read its console";
    EXPECT_EQ(!waits && result.error.find(":trace:console:read_console") != std::string::npos, false)
        << "the run read its console, where nobody can answer";
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(result.output, waits ? "waiting\r\n" + launch.screen
                                   : launch.passed_on + "ended " + std::to_string(launch.ended) + "\r\n");
    if (launch.active_after == nullptr)
        EXPECT_EQ(folder.snapshot(), files_before);
    else
        EXPECT_EQ(folder.read("Orbanex.mtl"), *launch.active_after);
}

INSTANTIATE_TEST_SUITE_P(Launchers, ConsoleWindow, ::testing::ValuesIn(LAUNCH_CASES), CaseName());

// A launcher that starts it without a console gives it no standard handles at all: the switch is
// done, and the status says so, though nothing could be written.
TEST(Launchers, ASwitchWithoutStandardHandlesEndsWithDone)
{
    const ModelFolder folder;

    const Result result = run_helper(folder, {"launch", "detached", "30000", windows_path(program_path()), "2"});

    EXPECT_EQ(result.output, "ended 0\r\n");
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// A Windows pipe whose writer has gone reports a broken pipe, which is the end of input: the
// dialogue ends with status 2 as at any other end of input, and reports nothing.
TEST(WindowsPipe, WhoseWriterHasGoneEndsTheInput)
{
    const ModelFolder folder;
    const auto files_before = folder.snapshot();

    const Result result = run_helper(folder, {"pipe-input", windows_path(program_path())}, "x\r\n");

    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.output, banner() + INVALID_INPUT);
    EXPECT_EQ(result.error.find("An unhandled exception"), std::string::npos) << result.error;
    EXPECT_EQ(folder.snapshot(), files_before);
}

// `--status` reports a file that another program holds shared with nobody, where it needs its bytes:
// the active file, or a variant of its size, which may hold the same bytes (not "neither variant").
struct HeldForStatusCase {
    const char *name;
    std::string held;
    std::string error; // how standard error begins
};

const HeldForStatusCase HELD_FOR_STATUS_CASES[] = {
    {"ActiveFile", "Orbanex.mtl", "Orbanex.mtl could not be read ("},
    {"Variant", "Textures/_withtex.mtl", "Textures\\_withtex.mtl could not be read ("},
};

class HeldForStatus : public ::testing::TestWithParam<HeldForStatusCase> {};

TEST_P(HeldForStatus, IsAFailure)
{
    const ModelFolder folder;
    folder.write("Orbanex.mtl", std::string(WITHTEX.size(), 'x'));
    Process holder = hold(folder, GetParam().held, true);
    RunSetup setup;
    setup.arguments = {"--status"};

    const Result result = run(folder.path(), "", setup);
    let_go(holder);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error.rfind(GetParam().error, 0), 0U) << result.error;
}

INSTANTIATE_TEST_SUITE_P(Status, HeldForStatus, ::testing::ValuesIn(HELD_FOR_STATUS_CASES), CaseName());

// A save that another program holds shared with nobody cannot be read: it is listed with the reason,
// and the others as ever.
TEST(Saves, ASaveThatCannotBeReadIsListedWithTheReason)
{
    const ModelFolder folder;
    folder.write(FIRST_SAVE, NOTEX);
    folder.write(SECOND_SAVE, OLD_ACTIVE);
    Process holder = hold(folder, SECOND_SAVE, true);
    RunSetup setup = form("--saves");
    setup.environment = {{"TZ", "UTC"}};

    const Result result = run(folder.path(), "", setup);
    let_go(holder);

    EXPECT_EQ(result.exit_status, 0);
    const std::size_t line_end = result.output.find("\r\n");
    ASSERT_NE(line_end, std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(0, 22), "Orbanex.mtl.bak       ");
    EXPECT_EQ(result.output.substr(line_end - 18, 18), "  standard colours") << result.output;
    const std::string second = result.output.substr(line_end + 2);
    EXPECT_EQ(second.rfind("Orbanex.mtl.2.bak     ", 0), 0U) << second;
    EXPECT_NE(second.find("  could not be read ("), std::string::npos) << second;
    EXPECT_EQ(second.substr(second.size() - 3), ")\r\n") << second;
}

// An Orbanex.mtl that another program holds shared with nobody cannot be judged: the switch replaces
// nothing and says why.
TEST(Switch, AnActiveFileHeldSharedWithNobodyIsNotReplaced)
{
    const ModelFolder folder;
    const auto before = folder.snapshot();
    Process holder = hold(folder, "Orbanex.mtl", true);

    const Result result = run(folder.path(), "", form("2"));
    let_go(holder);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error.rfind("_notex.mtl could not be copied to Orbanex.mtl:\r\nOrbanex.mtl could not be read to "
                                 "keep its look: ",
                                 0),
              0U)
        << result.error;
    EXPECT_EQ(folder.snapshot(), before);
}

// A save that another program holds shared with nobody cannot be brought back: the newest one is
// passed over for the next, and one asked for by name is refused.
TEST(Restore, ASaveHeldSharedWithNobodyIsPassedOverOrRefused)
{
    const ModelFolder folder;
    folder.write(FIRST_SAVE, NOTEX);
    folder.write(SECOND_SAVE, OLD_ACTIVE);
    Process holder = hold(folder, SECOND_SAVE, true);

    const Result named = run(folder.path(), "", form_with({"--restore", SECOND_SAVE}));
    const Result newest = run(folder.path(), "", form_with({"--restore"}));
    let_go(holder);

    EXPECT_EQ(named.exit_status, 1);
    EXPECT_EQ(named.error.rfind(SECOND_SAVE + " cannot be brought back: it could not be read: ", 0), 0U) << named.error;
    EXPECT_EQ(newest.exit_status, 0) << newest.error;
    EXPECT_EQ(newest.output, "Restored Orbanex.mtl.bak\r\nKept the earlier Orbanex.mtl as Orbanex.mtl.3.bak\r\n");
    EXPECT_EQ(newest.error.rfind("Passed over the newer " + SECOND_SAVE + ": it could not be read: ", 0), 0U)
        << newest.error;
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(SECOND_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.read("Orbanex.mtl.3.bak"), OLD_ACTIVE); // the held save could not show it holds the look
}

// The save is a whole copy of the earlier file: where the disk has no room for it, the switch stops
// before anything is replaced, and leaves nothing behind.
TEST(Keep, ASaveThatDoesNotFitStopsTheSwitch)
{
    std::mt19937 random(5);
    const ModelFolder folder;
    const std::string earlier = random_bytes(random, std::size_t{1} << 20);
    folder.write("Orbanex.mtl", earlier);
    RunSetup setup;
    setup.file_size_limit = 65536;

    const Result result = run(folder.path(), "2\r\n\r\n", setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(copies_go_within(folder, run_timeout()));
    EXPECT_NE(copy_failure_reason(result.output), "") << result.output;
    EXPECT_PRED_FORMAT2(SameBytes, folder.read("Orbanex.mtl"), earlier);
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
}

// Ends, as it goes, every process of a Wine prefix of a test's own: the Wine server's programs (its
// services among them) end a moment after the server has gone, and none may outlive the test.
class PrefixProcesses {
  public:
    explicit PrefixProcesses(std::string prefix) : entry_("VELMORA_TEST_WINEPREFIX=" + std::move(prefix)) {}
    ~PrefixProcesses() { end_processes_with(entry_, run_timeout()); }
    PrefixProcesses(const PrefixProcesses &) = delete;
    PrefixProcesses &operator=(const PrefixProcesses &) = delete;

  private:
    std::string entry_;
};

// A Wine server of the test's own, in a copy of the tests' prefix, which runs under the syscall
// tracer with `tracing` as the tracer's options. Programs that the launcher starts with
// in_prefix() are served by it. Wine makes its server's socket in a folder of TMPDIR: here a
// temporary folder of the test's own, where any socket is this server's. The first program in a
// prefix starts Wine's own services there, which takes long under a tracer: a program of the
// helper's starts them before the test's own runs.
class TracedWineServer {
  public:
    explicit TracedWineServer(const std::vector<std::string> &tracing)
        : prefix_(parent_.path() / "prefix"), temporary_(parent_.path() / "tmp"), processes_(prefix_.string())
    {
        std::filesystem::create_directory(temporary_);
        if (run(parent_.path(), "", launcher_command("--copy-prefix", {prefix_.string()})).exit_status != 0)
            throw std::runtime_error("cannot copy the Wine prefix");
        RunSetup serving = launcher_command("--serve", {});
        serving.environment = in_prefix();
        serving.wrapper = {syscall_tracer_path(), "--wine-server"};
        serving.wrapper.insert(serving.wrapper.end(), tracing.begin(), tracing.end());
        serving.wrapper.push_back("--");
        server_ = start(parent_.path(), serving);
        try {
            // A program started before the server listens would start an untraced server of its own.
            bool ended = false;
            if (!within(run_timeout(), [&] { return listens() || (ended = !still_running(server_, {})); }))
                throw std::runtime_error("the traced Wine server made no socket in " + temporary_.string());
            if (ended)
                throw std::runtime_error("the traced Wine server ended before it listened");
            RunSetup starting;
            starting.program = windows_helper_path();
            starting.arguments = {"attributes", "."};
            starting.environment = in_prefix();
            Process first = start(parent_.path(), starting);
            if (finish(first, "", 10 * run_timeout()).exit_status != 0)
                throw std::runtime_error("the first program under the traced Wine server failed");
        } catch (...) {
            stop();
            throw;
        }
    }
    ~TracedWineServer() { stop(); }
    TracedWineServer(const TracedWineServer &) = delete;
    TracedWineServer &operator=(const TracedWineServer &) = delete;
    std::vector<std::pair<std::string, std::string>> in_prefix() const
    {
        return {{"VELMORA_TEST_WINEPREFIX", prefix_.string()}, {"TMPDIR", temporary_.string()}};
    }

  private:
    // One of the launcher's own commands, which takes the place of the program.
    static RunSetup launcher_command(const std::string &command, const std::vector<std::string> &arguments)
    {
        RunSetup setup;
        setup.program = command;
        setup.arguments = arguments;
        return setup;
    }

    // Ends the server, which ends the programs it serves, and its tracer.
    void stop()
    {
        RunSetup stopping = launcher_command("--stop", {});
        stopping.environment = in_prefix();
        run(parent_.path(), "", stopping);
        finish(server_);
    }

    bool listens() const
    {
        std::error_code failed;
        for (auto entry = std::filesystem::recursive_directory_iterator(temporary_, failed);
             !failed && entry != std::filesystem::recursive_directory_iterator(); entry.increment(failed)) {
            if (entry->is_socket(failed))
                return true;
        }
        return false;
    }

    ModelFolder parent_{false};
    std::filesystem::path prefix_;
    std::filesystem::path temporary_;
    PrefixProcesses processes_; // ended after the server
    Process server_;
};

// A rename that the system reports as failed may have taken effect (a network redirector that
// replays a request), or not, while another program removed the copy meanwhile. Under Wine the Wine
// server renames files for Windows programs: the tracer does this to its rename. The switch looks at
// the bytes before it reports: the switch happened, or it failed; the save stays either way.
class UncertainRename : public ::testing::TestWithParam<UncertainRenameCase> {};

TEST_P(UncertainRename, IsJudgedByTheBytes)
{
    const UncertainRenameCase &uncertain = GetParam();
    const ModelFolder folder;
    const TracedWineServer server({uncertain.tracing, "Orbanex.mtl"});
    RunSetup setup = form("2");
    setup.environment = server.in_prefix();

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, uncertain.exit_status) << result.error;
    if (uncertain.exit_status == 0) {
        EXPECT_EQ(result.output,
                  "Switched to standard colours (" + variant_path("_notex.mtl") + ")\r\n" + kept_line(FIRST_SAVE));
    } else {
        EXPECT_EQ(result.output, kept_line(FIRST_SAVE));
        EXPECT_EQ(result.error.rfind("_notex.mtl could not be copied to Orbanex.mtl:\r\n", 0), 0U) << result.error;
    }
    EXPECT_EQ(folder.read("Orbanex.mtl"), *uncertain.active_after);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

INSTANTIATE_TEST_SUITE_P(Switch, UncertainRename, ::testing::ValuesIn(UNCERTAIN_RENAME_CASES), CaseName());

// The save is a copy, named where no name may be replaced. Another program that takes the name after
// the folder was read, while the save is being written, keeps its file.
TEST(Keep, ASaveCopyNeverReplacesANameTakenMeanwhile)
{
    const ModelFolder folder;
    // The switch's own copy is the first new file in the folder, the save's the second.
    const TracedWineServer server(
        {"--take-name-after-creations", "2", (std::filesystem::canonical(folder.path()) / FIRST_SAVE).string()});
    RunSetup setup = form("1");
    setup.environment = server.in_prefix();

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output,
              "Switched to own design (" + variant_path("_withtex.mtl") + ")\r\n" + kept_line(SECOND_SAVE));
    EXPECT_EQ(folder.read(FIRST_SAVE), "taken by another program\n");
    EXPECT_EQ(folder.read(SECOND_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.read("Orbanex.mtl"), WITHTEX);
    std::set<std::string> entries = SWITCHED_ENTRIES;
    entries.insert(SECOND_SAVE);
    EXPECT_EQ(folder.entry_names(), entries);
}

// A virus scanner may open a new file as it is closed, and so hold the save's copy for a moment: the
// switch then cannot name it. The server's tracer refuses the first two renames to the save's name as
// such a hold does: the switch pauses, tries again, and keeps the look.
TEST(Keep, ASaveCopyHeldForAMomentIsNamedOnceItIsLetGo)
{
    const ModelFolder folder;
    const ModelFolder records(false);
    const std::string record = (records.path() / "record").string();
    const TracedWineServer server({"--folder", std::filesystem::canonical(folder.path()).string(), "--record", record,
                                   "--deny-renames-to", FIRST_SAVE, "2"});
    RunSetup setup = form("2");
    setup.environment = server.in_prefix();

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output,
              "Switched to standard colours (" + variant_path("_notex.mtl") + ")\r\n" + kept_line(FIRST_SAVE));
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    std::size_t refused = 0;
    std::istringstream lines(read_whole(record));
    for (std::string line; std::getline(lines, line);)
        refused += line.find(" refused ") != std::string::npos ? 1U : 0U;
    EXPECT_EQ(refused, 2U) << "the hold was not met as planned";
}

// --saves reads the folder once, whatever the number of saves: the server's tracer counts the
// openings of the folder that the Wine server makes for the program.
TEST(Saves, AreListedFromOneReadingOfTheFolder)
{
    const ModelFolder folder;
    const ModelFolder records(false);
    const std::string record = (records.path() / "record").string();
    const TracedWineServer server(
        {"--folder", std::filesystem::canonical(folder.path()).string(), "--count-looks", "--record", record});
    const auto folder_readings = [&] {
        std::istringstream lines(read_whole(record));
        std::size_t readings = 0;
        for (std::string line; std::getline(lines, line);)
            readings += line.find(" look ") != std::string::npos && line.back() == '/' ? 1U : 0U;
        return readings;
    };
    RunSetup setup;
    setup.arguments = {"--saves"};
    setup.environment = server.in_prefix();
    folder.write(FIRST_SAVE, "look 1");
    const std::size_t before = folder_readings();
    ASSERT_EQ(run(folder.path(), "", setup).exit_status, 0);
    const std::size_t with_one = folder_readings() - before;
    for (int number = 2; number <= 40; ++number)
        folder.write("Orbanex.mtl." + std::to_string(number) + ".bak", "look " + std::to_string(number));
    ASSERT_EQ(run(folder.path(), "", setup).exit_status, 0);
    const std::size_t with_forty = folder_readings() - before - with_one;

    EXPECT_GT(with_one, 0U);
    EXPECT_EQ(with_forty, with_one);
}

// Windows matches names without regard to case: a save named in capitals is brought back, and named
// as the folder spells it.
TEST(Restore, NamesTheSaveAsTheFolderSpellsIt)
{
    const ModelFolder folder;
    folder.write(FIRST_SAVE, NOTEX);

    const Result result = run(folder.path(), "", form_with({"--restore", "ORBANEX.MTL.BAK"}));

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, "Restored Orbanex.mtl.bak\r\nKept the earlier Orbanex.mtl as Orbanex.mtl.2.bak\r\n");
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
}

// The calls that the Wine server makes for a switch or a restore (the copies' names, the removal of a
// copy that a killed run left, the rename): the program is killed just after each of them by the
// server's tracer, so that every such moment is reached on any machine. Each kill leaves the active
// file whole, old or new, every save a whole look, and nothing but whole staging copies; the next
// run recovers and loses no look.
struct ServerKillCase {
    const char *name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> files; // beside Textures, before
    std::set<std::string> looks;              // the looks among them
    const std::string *brought;
};

const std::string LOOK_A = material_bytes("look A");
const std::string LOOK_B = material_bytes("look B");

const ServerKillCase SERVER_KILL_CASES[] = {
    {"SwitchThatKeepsALook",
     {"2"},
     {{"Orbanex.mtl", OLD_ACTIVE}, {".Orbanex.mtl.0123456789abcdef", NOTEX}},
     {OLD_ACTIVE},
     &NOTEX},
    // The save is named: once the replaced look is kept, it is the newest save.
    {"RestoreThatKeepsALook",
     {"--restore", FIRST_SAVE},
     {{"Orbanex.mtl", OLD_ACTIVE}, {FIRST_SAVE, LOOK_A}},
     {OLD_ACTIVE, LOOK_A},
     &LOOK_A},
};

class KilledAtEachServerCall : public ::testing::TestWithParam<ServerKillCase> {};

TEST_P(KilledAtEachServerCall, LeavesTheOldLookOrTheNewOneAndLosesNone)
{
    const ServerKillCase &kill_case = GetParam();
    const ModelFolder folder;
    const ModelFolder records(false);
    const std::string plan = (records.path() / "plan").string();
    const std::string record = (records.path() / "record").string();
    const TracedWineServer server({"--folder", std::filesystem::canonical(folder.path()).string(), "--kill-as-planned",
                                   plan, "--record", record});
    const auto reset = [&] {
        for (const std::string &name : folder.entry_names()) {
            if (name.find('/') == std::string::npos && name != "Textures")
                folder.remove(name);
        }
        for (const auto &[name, bytes] : kill_case.files)
            folder.write(name, bytes);
    };
    // The launcher's process becomes the program's: it names itself in the plan first.
    const auto planned = [&](std::size_t call) {
        RunSetup setup;
        setup.arguments = kill_case.arguments;
        setup.environment = server.in_prefix();
        setup.wrapper = {"/bin/sh", "-c", "echo \"$$ " + std::to_string(call) + "\" >'" + plan + "' && exec \"$@\"",
                         "sh"};
        return setup;
    };
    reset();
    ASSERT_EQ(run(folder.path(), "", planned(0)).exit_status, 0);
    std::size_t calls = 0;
    {
        std::ifstream lines(record);
        for (std::string line; std::getline(lines, line);)
            ++calls;
    }
    // The copy's creation and its rename at the least.
    ASSERT_GE(calls, 2U);

    for (std::size_t call = 1; call <= calls; ++call) {
        reset();
        const Result result = run(folder.path(), "", planned(call));

        const std::string at = "killed after server call " + std::to_string(call) + " of " + std::to_string(calls);
        ASSERT_EQ(result.signal, SIGKILL) << at;
        std::string wrong;
        EXPECT_TRUE(within(
            run_timeout(),
            [&] {
                return (wrong = wrong_after_a_kill(folder, kill_case.looks, OLD_ACTIVE, *kill_case.brought)).empty();
            }))
            << at << ": " << wrong;
        const Result recovered = run(folder.path(), "", planned(0));
        EXPECT_EQ(recovered.exit_status, 0) << at << ": " << recovered.error;
        EXPECT_EQ(folder.read("Orbanex.mtl"), *kill_case.brought) << at;
        std::set<std::string> kept = {WITHTEX, NOTEX, folder.read("Orbanex.mtl")};
        for (const std::string &name : folder.entry_names()) {
            EXPECT_FALSE(is_staging_copy(name)) << at << ": " << name << " is left";
            if (is_save(name))
                kept.insert(folder.read(name));
        }
        for (const std::string &look : kill_case.looks)
            EXPECT_EQ(kept.count(look), 1U) << at << ": a look of " << look.size() << " bytes is lost";
    }
    std::printf("%s: killed after each of the Wine server's %zu calls\n", kill_case.name, calls);
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledAtEachServerCall, ::testing::ValuesIn(SERVER_KILL_CASES), CaseName());

// Another program acting on the folder just after each call that the Wine server makes for a run of
// Velmora.exe, its opening of files included (see other_programs.h). A hold that refuses the first
// rename over Orbanex.mtl makes the switch wait, and look again after the wait: the player's editor
// may write a new look meanwhile, or a file may be renamed over it.
const OtherProgramScenario OTHER_PROGRAM_SCENARIOS[] = {
    {"SwitchBetweenTheVariants",
     {"2"},
     &WITHTEX,
     {},
     &NOTEX,
     "Switched to standard colours (Textures\\_notex.mtl)",
     FIRST_SAVE,
     0,
     {},
     false,
     "Textures/_withtex.mtl"},
    // The switch that keeps a look, and waits: its calls are those of a switch that keeps a look
    // without a hold, and the waits between them.
    {"SwitchThatKeepsALookAndWaitsForAHold",
     {"2"},
     &OLD_ACTIVE,
     {},
     &NOTEX,
     "Switched to standard colours (Textures\\_notex.mtl)",
     FIRST_SAVE,
     1,
     {},
     false,
     FIRST_SAVE},
    // An earlier save holds the look: the switch counts on it, and keeps nothing.
    {"SwitchWhoseLookIsInASave",
     {"2"},
     &OLD_ACTIVE,
     {{FIRST_SAVE, OLD_ACTIVE}},
     &NOTEX,
     "Switched to standard colours (Textures\\_notex.mtl)",
     SECOND_SAVE,
     0,
     {},
     false,
     FIRST_SAVE},
    {"RestoreThatKeepsALook",
     {"--restore", FIRST_SAVE},
     &OLD_ACTIVE,
     {{FIRST_SAVE, LOOK_A}},
     &LOOK_A,
     "Restored " + FIRST_SAVE,
     SECOND_SAVE,
     0,
     {},
     false,
     SECOND_SAVE},
    // Every look judges Orbanex.mtl again, which opens the variants and the saves between the look
    // and the rename: the switch looks once more.
    {"SwitchThatKeepsALookAheadOfTheClock",
     {"2"},
     &OLD_ACTIVE,
     {},
     &NOTEX,
     "Switched to standard colours (Textures\\_notex.mtl)",
     FIRST_SAVE,
     0,
     {},
     true,
     FIRST_SAVE},
    // Times that do not move, and no change time: the model folder on an exFAT image through FUSE,
    // which Wine shows as a folder of drive Z:, as it shows any.
    {"SwitchThatKeepsALookOnExfatThroughFuse",
     {"2"},
     &OLD_ACTIVE,
     {},
     &NOTEX,
     "Switched to standard colours (Textures\\_notex.mtl)",
     FIRST_SAVE,
     1,
     {},
     false,
     FIRST_SAVE,
     true},
};

class AnotherProgram : public ::testing::TestWithParam<OtherProgramScenario> {};

TEST_P(AnotherProgram, ActingAfterAnyServerCallLosesNoLook)
{
    const OtherProgramScenario &scenario = GetParam();
    const ModelFolder records(false);
    const std::string plan = (records.path() / "plan").string();
    const std::string record = (records.path() / "record").string();
    const std::string look = (records.path() / "look").string();
    records.write("look", WRITTEN_BY_ANOTHER_PROGRAM);
    const std::string same_size = (records.path() / "same-size-look").string();
    records.write("same-size-look", same_size_look(scenario.active->size()));
    std::optional<FatVolume> volume;
    if (scenario.on_exfat_through_fuse)
        volume.emplace(FatKind::Exfat);
    RunFolders folders(scenario, volume.has_value() ? volume->path() : std::filesystem::temp_directory_path());
    std::vector<std::string> tracing = {"--folder",
                                        std::filesystem::canonical(folders.folder().path()).string(),
                                        "--count-looks",
                                        "--act-as-planned",
                                        plan,
                                        "--record",
                                        record};
    if (scenario.held_renames > 0) {
        tracing.insert(tracing.end(), {"--deny-renames-to", "Orbanex.mtl", std::to_string(scenario.held_renames)});
    }
    const TracedWineServer server(tracing);
    // The launcher's process becomes the program's: it names itself in the plan first, with the call
    // after which the other program acts and what it does.
    // A call of -N acts at the entry of the server's rename that is call N, before it takes effect.
    const auto planned = [&](long call, const std::string &command) {
        records.write("action", command);
        RunSetup setup;
        setup.arguments = scenario.arguments;
        setup.environment = server.in_prefix();
        setup.wrapper = {"/bin/sh", "-c",
                         "{ printf '%s %s ' \"$$\" " + std::to_string(call) + " && cat '" +
                             (records.path() / "action").string() + "'; } >'" + plan + "' && exec \"$@\"",
                         "sh"};
        return setup;
    };

    folders.next();
    const Result recording = run(folders.folder().path(), "", planned(0, ""));
    ASSERT_EQ(recording.exit_status, 0) << recording.error;
    const RecordedMoments moments = moments_of(read_whole(record), scenario.next_save);
    ASSERT_GT(moments.first_look, 0U);
    ASSERT_GT(moments.rename, moments.last_look);
    // The moment that no program can see is as short as it can be: no wait, no flush, no other call.
    EXPECT_EQ(moments.rename, moments.last_look + 1) << "the run does more between its last look and its rename";

    // The runs take their folders in turn in the one folder that the server's tracer watches.
    std::size_t runs = 0;
    const auto act = [&](const ActionCase &action, std::size_t at, long call, const std::string &where) {
        // Wine shows a Unix link as the file it leads to, where Windows shows a link as a reparse
        // point whose tag the program reads (unit.Windows/ReparseTag): a link is the Linux tests'.
        if (action.action == Action::TakeNameWithLink || !can_act(action.action, at, moments, scenario))
            return;
        folders.next();
        ++runs;
        // The server's tracer acts in the server's own folder.
        const std::string command = "cd '" + std::filesystem::canonical(folders.folder().path()).string() + "' && " +
                                    command_for(action.action, scenario, look, same_size);
        const Result result = run(folders.folder().path(), "", planned(call, command));
        const std::string wrong =
            wrong_after(folders.folder(), scenario, action.action, at, moments, result, {false, false, true});
        EXPECT_EQ(wrong, "") << "another program " << action.name << " " << where << "; the answer was:\n"
                             << result.output;
    };
    for (std::size_t call = 1; call <= moments.calls; ++call) {
        for (const ActionCase &action : ACTIONS)
            act(action, call, static_cast<long>(call),
                "after server call " + std::to_string(call) + " of " + std::to_string(moments.calls));
    }
    // At the entry of the server's rename over Orbanex.mtl: the program has let go of the file and
    // asked for the rename, and what lands there now is seen only by its watch of the folder.
    for (const ActionCase &action : ACTIONS)
        act(action, moments.rename - 1, -static_cast<long>(moments.rename), "at the entry of the server's rename");
    std::printf("Velmora.exe, %s: %zu runs, another program acting in one of %zu ways after one of the Wine "
                "server's %zu calls and at the entry of its rename; its last look at Orbanex.mtl is call %zu, its "
                "rename over it call %zu\n",
                scenario.name, runs, std::size(ACTIONS) - 1, moments.calls, moments.last_look, moments.rename);
}

INSTANTIATE_TEST_SUITE_P(OtherPrograms, AnotherProgram, ::testing::ValuesIn(OTHER_PROGRAM_SCENARIOS), CaseName());

// The Wine server opens, looks up, renames and removes files for Velmora.exe: each of its calls on a
// file of the model folder made to fail in turn, with the errors that call gives on Linux, which Wine
// turns into the Windows errors of a disk or a share that fails. The program then reports Windows'
// own reason for that error. The first calls of every run are Wine's own, which finds the working
// directory before the program begins: a `--version` run makes those alone, and they are left out.
// A next run from a state of the folder that an earlier failed run left already is not made again.
// The Windows errors that Wine gives for a failed call of its server, by where it fails: a failed
// look-up of a name gives one error, a failed open of the same name another.
const std::vector<std::string> WINDOWS_REASONS = {"Access denied",     "No access to memory location",
                                                  "Invalid parameter", "Directory name invalid",
                                                  "Disk full",         "Lock violation",
                                                  "Invalid handle"};

std::vector<ErrorScenario> error_scenarios_named(const std::set<std::string> &names)
{
    std::vector<ErrorScenario> named;
    for (const ErrorScenario &scenario : ERROR_SCENARIOS) {
        if (names.count(scenario.name) != 0)
            named.push_back(scenario);
    }
    return named;
}

// One Wine server, whose start under the tracer takes long, serves the runs of every scenario.
TEST(Errors, FailedServerCallsLoseNoLookAndTellTheTruth)
{
    const std::vector<ErrorScenario> scenarios = error_scenarios_named({"SwitchThatKeepsALook", "Status", "Saves"});
    std::vector<OtherProgramScenario> in_folders;
    for (const ErrorScenario &scenario : scenarios)
        in_folders.push_back(
            {scenario.name, scenario.arguments, scenario.active, scenario.saves, scenario.brought, "", ""});
    const ModelFolder records(false);
    const std::string plan = (records.path() / "plan").string();
    const std::string list = (records.path() / "calls").string();
    RunFolders folders(in_folders.front());
    const TracedWineServer server({"--folder", std::filesystem::canonical(folders.folder().path()).string(),
                                   "--list-calls", list, "--fail-as-planned", plan});
    // The launcher's process becomes the program's: it names itself in the plan first, with the call
    // that fails and its error.
    const auto planned = [&](const std::vector<std::string> &arguments, std::size_t call, int error) {
        RunSetup setup;
        setup.arguments = arguments;
        setup.environment = server.in_prefix();
        setup.wrapper = {"/bin/sh", "-c",
                         "printf '%s %s %s' \"$$\" " + std::to_string(call) + " " + std::to_string(error) + " >'" +
                             plan + "' && exec \"$@\"",
                         "sh"};
        return setup;
    };

    folders.next();
    ASSERT_EQ(run(folders.folder().path(), "", planned({"--version"}, 0, 0)).exit_status, 0);
    const std::size_t wines = listed_calls(list).size();
    for (std::size_t each = 0; each < scenarios.size(); ++each) {
        const ErrorScenario &scenario = scenarios[each];
        folders.take(in_folders[each]);
        folders.next();
        date_saves(folders.folder(), scenario);
        const std::size_t listed_before = listed_calls(list).size();
        const Result clean = run(folders.folder().path(), scenario.input, planned(scenario.arguments, 0, 0));
        ASSERT_EQ(clean.exit_status, 0) << scenario.name << ": " << clean.output << clean.error;
        std::vector<long> calls = listed_calls(list);
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(listed_before + wines));
        ASSERT_FALSE(calls.empty()) << scenario.name;

        std::size_t runs = 0;
        std::size_t failures = 0;
        std::set<std::map<std::string, std::string>> states_run_again;
        for (std::size_t at = 1; at <= calls.size(); ++at) {
            for (const int error : errors_of_call(calls[at - 1], false)) {
                folders.next();
                const ModelFolder &folder = folders.folder();
                date_saves(folder, scenario);
                const std::multiset<std::string> before = looks_in(folder);
                const Result result =
                    run(folder.path(), scenario.input, planned(scenario.arguments, wines + at, error));
                ++runs;
                const std::string where = std::string(scenario.name) + ", server call " + std::to_string(at) + " of " +
                                          std::to_string(calls.size()) + " (system call " +
                                          std::to_string(calls[at - 1]) + ") failing with " + std::strerror(error) +
                                          ": status " + std::to_string(result.exit_status) + "\n" + result.output +
                                          result.error;
                check_failed_run(scenario, folder, before, result, clean, WINDOWS_REASONS, MAY_BE_LOST, where);
                if (result.exit_status != 0)
                    ++failures;
                if (!states_run_again.insert(state_of(folder)).second)
                    continue;
                check_next_run(scenario, folder, before,
                               run(folder.path(), scenario.input, planned(scenario.arguments, 0, 0)), where);
            }
        }
        std::printf("Velmora.exe, %s: %zu calls of the Wine server on the folder's files, after Wine's own %zu, "
                    "each failed in turn: %zu runs, %zu of them failures that were said; %zu states run again\n",
                    scenario.name, calls.size(), wines, runs, failures, states_run_again.size());
    }
}

// Windows errors, by their numbers in winerror.h.
const unsigned long WINDOWS_INVALID_FUNCTION = 1, WINDOWS_ACCESS_DENIED = 5, WINDOWS_NOT_READY = 21, WINDOWS_CRC = 23,
                    WINDOWS_NOT_SUPPORTED = 50, WINDOWS_NETNAME_DELETED = 64, WINDOWS_DISK_FULL = 112;

// Velmora.exe's own calls of the file and console functions it imports, made to fail as a disk, a
// share or a console fails: the helper points the program's import table at code that fails the Nth
// such call with a Windows error (windows_helper.cpp, fail-calls), and logs each call with the path
// by which the program made it.

struct OwnCall {
    std::string function;
    std::string path; // the program's return addresses on the stack as it called, its own first
    bool failed;
};

// Runs of a scenario with one of the program's own calls failing, each in a model folder of its own.
class OwnCallRuns {
  public:
    explicit OwnCallRuns(const ErrorScenario &scenario) : scenario_(scenario) {}
    // Runs the scenario once in each folder, one run after another in one start of the helper, with
    // the call of that folder (from 1; 0: none) failing with its error; gives each run's answer and
    // its calls, in order.
    std::vector<std::pair<Result, std::vector<OwnCall>>> run_each_failing(
        const std::vector<std::pair<const ModelFolder *, std::pair<std::size_t, unsigned long>>> &runs) const
    {
        const std::filesystem::path input = records_.path() / "input";
        const std::filesystem::path plan = records_.path() / "plan";
        write_whole(input, scenario_.input);
        std::string lines;
        for (std::size_t each = 0; each < runs.size(); ++each) {
            const auto &[folder, failing] = runs[each];
            lines += std::to_string(failing.first) + "\t" + std::to_string(failing.second) + "\t" +
                     windows_path(folder->path().string()) + "\t" + windows_path(record(each)) + "\n";
        }
        write_whole(plan, lines);
        RunSetup setup;
        setup.program = windows_helper_path();
        setup.arguments = {"fail-calls", windows_path(plan.string()), windows_path(input.string()),
                           windows_path(program_path())};
        setup.arguments.insert(setup.arguments.end(), scenario_.arguments.begin(), scenario_.arguments.end());
        Process helper = start(records_.path(), setup);
        const Result batch = finish(helper, "", run_timeout() * static_cast<long>(runs.size()));
        EXPECT_EQ(batch.exit_status, 0) << batch.output << batch.error;
        std::vector<std::pair<Result, std::vector<OwnCall>>> answers;
        for (std::size_t each = 0; each < runs.size(); ++each) {
            Result result;
            const std::string status = read_whole(record(each) + ".status");
            result.exit_status = status.empty() ? -1 : std::stoi(status);
            result.timed_out = status == "-1";
            result.output = read_whole(record(each) + ".out");
            result.error = read_whole(record(each) + ".err");
            answers.emplace_back(result, calls_in(record(each) + ".log"));
        }
        return answers;
    }

  private:
    std::string record(std::size_t run) const { return (records_.path() / ("run" + std::to_string(run))).string(); }
    static std::vector<OwnCall> calls_in(const std::string &log)
    {
        std::vector<OwnCall> calls;
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            OwnCall call;
            std::string failed;
            words >> call.function >> call.path >> failed;
            call.failed = failed == "failed";
            calls.push_back(call);
        }
        return calls;
    }
    const ErrorScenario &scenario_;
    const ModelFolder records_{false};
};

struct OwnCallFailure {
    const char *name;
    const char *scenario; // of ERROR_SCENARIOS
    const char *function;
    std::size_t occurrence; // 1 for its first call
    unsigned long error;    // a Windows error
    std::string reason;     // as Windows says it
};

const OwnCallFailure OWN_CALL_FAILURES[] = {
    {"TheCopyOfTheVariantWrittenOntoAFullDisk", "SwitchThatKeepsALook", "WriteFile", 1, WINDOWS_DISK_FULL, "Disk full"},
    {"TheSaveReadBackFromABadSector", "SwitchThatKeepsALook", "ReadFile", 3, WINDOWS_CRC, "CRC error"},
    {"TheSaveFlushedToADriveThatWentAway", "SwitchThatKeepsALook", "FlushFileBuffers", 1, WINDOWS_NOT_READY,
     "Not ready"},
    {"TheSavesListedFromAShareThatDropped", "Saves", "FindNextFileA", 1, WINDOWS_NETNAME_DELETED,
     "Network name deleted"},
    // A type that cannot be told is no type: not "no regular file", and no save left out unsaid.
    {"TheActiveFilesTypeOnADriveThatWentAway", "SwitchThatKeepsALook", "GetFileType", 1, WINDOWS_NOT_READY,
     "Not ready"},
    {"AVariantsTypeOnADriveThatWentAway", "Saves", "GetFileType", 2, WINDOWS_NOT_READY, "Not ready"},
    // The save just made, whose facts cannot be read as the switch takes it to hold the look: after
    // the rename it cannot be told unchanged, and the failure is no other program's doing.
    {"TheNewSavesFactsFromAFileSystemThatLacksTheCall", "SwitchThatKeepsALook", "GetFileInformationByHandle", 6,
     WINDOWS_INVALID_FUNCTION, "Invalid function"},
};

class OwnCallFails : public ::testing::TestWithParam<OwnCallFailure> {};

TEST_P(OwnCallFails, TellsTheSystemsReasonAndLosesNoLook)
{
    const OwnCallFailure &failure = GetParam();
    const ErrorScenario scenario = error_scenarios_named({failure.scenario}).front();
    const OwnCallRuns runs(scenario);

    const ModelFolder recorded;
    fill(recorded, scenario);
    const auto recording = runs.run_each_failing({{&recorded, {0, 0}}});
    const Result &clean = recording.front().first;
    ASSERT_EQ(clean.exit_status, 0) << clean.output << clean.error;
    const std::vector<OwnCall> &calls = recording.front().second;
    std::size_t call = 0;
    for (std::size_t seen = 0; call < calls.size() && seen < failure.occurrence; ++call)
        seen += calls[call].function == failure.function ? 1U : 0U;
    ASSERT_EQ(calls[call - 1].function, failure.function) << "the run makes fewer such calls";

    const ModelFolder folder;
    fill(folder, scenario);
    const std::multiset<std::string> before = looks_in(folder);
    const auto failing = runs.run_each_failing({{&folder, {call, failure.error}}});
    const auto &[result, failed_calls] = failing.front();
    const std::string where = std::string(failure.function) + ", call " + std::to_string(call) + " of " +
                              std::to_string(calls.size()) + ": status " + std::to_string(result.exit_status) + "\n" +
                              result.output + result.error;
    ASSERT_GE(failed_calls.size(), call) << where;
    EXPECT_EQ(failed_calls[call - 1].function, failure.function) << where;
    EXPECT_TRUE(failed_calls[call - 1].failed) << where;
    check_failed_run(scenario, folder, before, result, clean, {failure.reason}, "", where);
    RunSetup next;
    next.arguments = scenario.arguments;
    check_next_run(scenario, folder, before, run(folder.path(), scenario.input, next), where);
}

INSTANTIATE_TEST_SUITE_P(Errors, OwnCallFails, ::testing::ValuesIn(OWN_CALL_FAILURES), CaseName());

// The error each function gives in the explorer below, as Windows names it: what a disk, a share, a
// drive or a file system that fails gives for that call.
struct OwnCallError {
    const char *function;
    unsigned long error;
    const char *reason;
};

const OwnCallError OWN_CALL_ERRORS[] = {
    {"CreateFileA", WINDOWS_ACCESS_DENIED, "Access denied"},
    {"ReOpenFile", WINDOWS_ACCESS_DENIED, "Access denied"},
    {"ReadFile", WINDOWS_CRC, "CRC error"},
    {"WriteFile", WINDOWS_DISK_FULL, "Disk full"},
    {"FlushFileBuffers", WINDOWS_NOT_READY, "Not ready"},
    {"GetFileAttributesA", WINDOWS_NETNAME_DELETED, "Network name deleted"},
    {"GetFileAttributesExA", WINDOWS_NETNAME_DELETED, "Network name deleted"},
    {"GetFileInformationByHandle", WINDOWS_INVALID_FUNCTION, "Invalid function"},
    {"GetFileInformationByHandleEx", WINDOWS_INVALID_FUNCTION, "Invalid function"},
    {"SetFileInformationByHandle", WINDOWS_NOT_SUPPORTED, "Request not supported"},
    {"GetFileTime", WINDOWS_INVALID_FUNCTION, "Invalid function"},
    {"SetFileTime", WINDOWS_NOT_SUPPORTED, "Request not supported"},
    {"GetFileType", WINDOWS_NOT_READY, "Not ready"},
    {"FindFirstFileA", WINDOWS_NETNAME_DELETED, "Network name deleted"},
    {"FindNextFileA", WINDOWS_NETNAME_DELETED, "Network name deleted"},
    {"DeleteFileA", WINDOWS_ACCESS_DENIED, "Access denied"},
    {"ReadDirectoryChangesW", WINDOWS_INVALID_FUNCTION, "Invalid function"},
    {"GetOverlappedResult", WINDOWS_NETNAME_DELETED, "Network name deleted"},
    {"GetConsoleMode", WINDOWS_INVALID_FUNCTION, "Invalid function"},
    {"GetConsoleProcessList", WINDOWS_INVALID_FUNCTION, "Invalid function"},
};

// How many calls made by one path of the program the explorer fails: the first, and the next, where
// a loop makes it again (a second block of a copy, a second save listed).
const std::size_t OWN_CALLS_FAILED_A_PATH = 2;

class OwnCallsInTurn : public ::testing::TestWithParam<ErrorScenario> {};

// Each of the program's own calls of a file or console function failed in turn, with the error of
// its function: for each path by which the program makes such a call, its first and second calls.
// After each run, the error explorer's checks; a console call that fails may end the run with 217
// and its report, before the switch or after it, and a form whose switch was done may end with 0
// though its line could not be written.
TEST_P(OwnCallsInTurn, LoseNoLookAndTellTheTruth)
{
    const ErrorScenario &scenario = GetParam();
    const OwnCallRuns runs(scenario);
    const ModelFolder recorded;
    fill(recorded, scenario);
    const auto recording = runs.run_each_failing({{&recorded, {0, 0}}});
    const Result &clean = recording.front().first;
    ASSERT_EQ(clean.exit_status, 0) << clean.output << clean.error;
    const std::vector<OwnCall> &calls = recording.front().second;
    ASSERT_FALSE(calls.empty());

    // The runs to make: the calls of each path, up to OWN_CALLS_FAILED_A_PATH, with their errors.
    std::map<std::pair<std::string, std::string>, std::size_t> made_by_path;
    std::vector<std::size_t> failing;
    std::vector<const OwnCallError *> errors;
    for (std::size_t at = 1; at <= calls.size(); ++at) {
        const OwnCall &call = calls[at - 1];
        if (++made_by_path[{call.function, call.path}] > OWN_CALLS_FAILED_A_PATH)
            continue;
        const auto error = std::find_if(std::begin(OWN_CALL_ERRORS), std::end(OWN_CALL_ERRORS),
                                        [&](const OwnCallError &each) { return call.function == each.function; });
        ASSERT_NE(error, std::end(OWN_CALL_ERRORS)) << call.function;
        failing.push_back(at);
        errors.push_back(&*error);
    }
    std::vector<std::unique_ptr<ModelFolder>> folders;
    std::vector<std::multiset<std::string>> looks_before;
    std::vector<std::pair<const ModelFolder *, std::pair<std::size_t, unsigned long>>> planned;
    for (std::size_t each = 0; each < failing.size(); ++each) {
        folders.push_back(std::make_unique<ModelFolder>());
        fill(*folders.back(), scenario);
        looks_before.push_back(looks_in(*folders.back()));
        planned.push_back({folders.back().get(), {failing[each], errors[each]->error}});
    }
    const auto answers = runs.run_each_failing(planned);

    std::size_t failures = 0;
    std::set<std::map<std::string, std::string>> states_run_again;
    for (std::size_t each = 0; each < failing.size(); ++each) {
        const std::size_t at = failing[each];
        const OwnCall &call = calls[at - 1];
        const OwnCallError &error = *errors[each];
        const ModelFolder &folder = *folders[each];
        const std::multiset<std::string> &before = looks_before[each];
        const auto &[result, made] = answers[each];
        const std::string where = std::string(scenario.name) + ", " + call.function + " (call " + std::to_string(at) +
                                  " of " + std::to_string(calls.size()) + ", by " + call.path + ") failing with " +
                                  error.reason + ": status " + std::to_string(result.exit_status) + "\n" +
                                  result.output + result.error;
        EXPECT_TRUE(made.size() >= at && made[at - 1].failed && made[at - 1].function == call.function)
            << "the run took another path before the call; " << where;
        if (result.exit_status != 0)
            ++failures;
        check_run_with_failed_call(scenario, folder, before, result, clean, {error.reason}, MAY_BE_LOST,
                                   call.function == "WriteFile" || call.function == "ReadFile", where);
        if (!states_run_again.insert(state_of(folder)).second)
            continue;
        RunSetup next;
        next.arguments = scenario.arguments;
        check_next_run(scenario, folder, before, run(folder.path(), scenario.input, next), where);
    }
    std::printf("Velmora.exe, %s: %zu of its own calls of file and console functions, by %zu paths; %zu runs, "
                "each with one of them failing with its function's error, %zu of them failures that were said; %zu "
                "states run again\n",
                scenario.name, calls.size(), made_by_path.size(), failing.size(), failures, states_run_again.size());
}

std::vector<ErrorScenario> own_call_scenarios()
{
    std::vector<ErrorScenario> scenarios;
    for (const ErrorScenario &scenario : ERROR_SCENARIOS) {
        // Not those whose faults a Linux filter, or another program through the tracer, makes.
        if (scenario.faults.empty() && scenario.landing == nullptr)
            scenarios.push_back(scenario);
    }
    return scenarios;
}

INSTANTIATE_TEST_SUITE_P(Errors, OwnCallsInTurn, ::testing::ValuesIn(own_call_scenarios()), CaseName());

// What a power cut can leave of a run of Velmora.exe (see crash_explorer.h). Under Wine the Windows
// program's own process writes and flushes, and the Wine server makes, links and renames files for
// it: both run under the tracer, and their records merge by their moments.
struct PowerCutCase {
    const char *name;
    const std::string *active; // what Orbanex.mtl holds before the run
    std::vector<std::string> arguments;
    std::map<std::string, std::string> beside; // further files in the folder before the run
    std::vector<std::string> server_tracing;   // further options of the server's tracer
    const std::string *on_disk;                // what the disk holds of Orbanex.mtl, written without a flush
    const std::string *brought;                // what the run puts in place
    std::size_t least_moments;                 // fewer would mean that the record missed calls
};

const PowerCutCase POWER_CUT_CASES[] = {
    {"PlainSwitch", &WITHTEX, {"2"}, {}, {}, nullptr, &NOTEX, 5},
    // The look is kept by a copy, after the highest save; a copy that a killed run left is removed.
    {"SwitchThatKeepsALook",
     &OLD_ACTIVE,
     {"2"},
     {{FIRST_SAVE, LOOK_A}, {SECOND_SAVE, LOOK_B}, {".Orbanex.mtl.0123456789abcdef", NOTEX}},
     {},
     nullptr,
     &NOTEX,
     10},
    // A rename that took effect and reported a failure.
    {"SwitchWhoseRenameReportsAFailure",
     &OLD_ACTIVE,
     {"2"},
     {},
     {"--fail-rename-to", "Orbanex.mtl"},
     nullptr,
     &NOTEX,
     11},
    // The chosen look is in place already, written just before without a flush.
    {"AlreadyOverUnflushedBytes", &NOTEX, {"2"}, {}, {}, &WITHTEX, &NOTEX, 3},
    // The save is named, so that the next run after a power cut brings back the same save.
    {"RestoreThatKeepsALook", &OLD_ACTIVE, {"--restore", FIRST_SAVE}, {{FIRST_SAVE, LOOK_A}}, {}, nullptr, &LOOK_A, 9},
};

class PowerCut : public ::testing::TestWithParam<PowerCutCase> {};

TEST_P(PowerCut, KeepsTheOldLookOrTheNewOneAndEverySave)
{
    const PowerCutCase &power_cut = GetParam();
    const ModelFolder folder;
    folder.write("Orbanex.mtl", *power_cut.active);
    for (const auto &[name, bytes] : power_cut.beside)
        folder.write(name, bytes);
    const ModelFolder records(false);
    DiskBefore before = read_disk(folder);
    if (power_cut.on_disk != nullptr)
        leave_unflushed(before, folder, "Orbanex.mtl", *power_cut.on_disk);
    Result result;
    {
        std::vector<std::string> tracing = {"--record", (records.path() / "server").string()};
        tracing.insert(tracing.end(), power_cut.server_tracing.begin(), power_cut.server_tracing.end());
        const TracedWineServer server(tracing);
        RunSetup setup;
        setup.arguments = power_cut.arguments;
        setup.environment = server.in_prefix();
        setup.wrapper = {syscall_tracer_path(), "--record", (records.path() / "program").string(), "--"};
        result = run(folder.path(), "", setup);
    }
    ASSERT_EQ(result.exit_status, 0) << result.error;
    const std::string record =
        merge_records({read_whole(records.path() / "server"), read_whole(records.path() / "program")});

    for (const FileSystemModel model : {FileSystemModel::Journaled, FileSystemModel::Weakest}) {
        const Exploration exploration = explore(record, before, model, power_cut.arguments, *power_cut.brought);
        for (std::size_t at = 0; at < exploration.faults.size() && at < 5; ++at)
            ADD_FAILURE() << exploration.faults[at];
        EXPECT_EQ(exploration.faults.size(), 0U);
        EXPECT_GE(exploration.moments, power_cut.least_moments);
        std::printf("Velmora.exe, %s, %s model: %zu crash states at %zu moments, %zu of them different, each "
                    "rebuilt for the next run\n",
                    power_cut.name, model_name(model), exploration.states, exploration.moments, exploration.distinct);
    }
}

INSTANTIATE_TEST_SUITE_P(Wine, PowerCut, ::testing::ValuesIn(POWER_CUT_CASES), CaseName());

} // namespace
