// Faults that only the Windows program meets, under Wine: other programs holding the active file
// open, the read-only attribute, copies that killed runs left behind, the ways in which launchers
// start it, a Windows pipe, and a file system without hard links.
#include "crash_explorer.h"
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace velmora_test;

namespace {

using Clock = std::chrono::steady_clock;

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

// True once `holds` does, looked at every 20 ms; false when it still does not after `time`.
bool within(std::chrono::milliseconds time, const std::function<bool()> &holds)
{
    for (const auto deadline = Clock::now() + time; Clock::now() < deadline;) {
        if (holds())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return holds();
}

// The Wine server closes a killed program's files a moment after it has gone, and only then removes
// those that were marked for deletion.
bool copies_go_within(const ModelFolder &folder, std::chrono::milliseconds time)
{
    return within(time, [&] { return staging_copies(folder).empty(); });
}

// Starts the helper that holds `name` in the model folder open, without delete sharing (with
// `exclusive`, without any sharing), or with `how` "map", mapped into memory, for the given time,
// and returns once it has the file.
Process hold(const ModelFolder &folder, const std::string &name, std::chrono::milliseconds time, bool exclusive = false,
             const std::string &how = "hold")
{
    RunSetup setup;
    setup.program = windows_helper_path();
    setup.arguments = {how, name, std::to_string(time.count())};
    if (exclusive)
        setup.arguments.push_back("exclusive");
    Process holder = start(folder.path(), setup);
    if (!read_until(holder, "held\r\n", run_timeout()))
        throw std::runtime_error("the helper did not get hold of " + name);
    return holder;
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
    Process holder = hold(folder, copies.in_use, std::chrono::milliseconds(30000));

    const Result result = run(folder.path(), "2\r\n");
    kill(holder.pid, SIGKILL);
    finish(holder);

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
// stays: it is a second name of the unchanged active file, which the next switch knows as such.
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
    Process holder = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(20000), false, GetParam());
    Process switching = start(folder.path());
    send(switching, "2\r\n");
    ASSERT_TRUE(within(run_timeout(), [&] {
        return std::filesystem::exists(folder.path() / FIRST_SAVE) && !staging_copies(folder).empty();
    })) << "the switch never kept the earlier file";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(still_running(switching, std::chrono::milliseconds(0))) << "the rename was not refused";
    ASSERT_EQ(staging_copies(folder).size(), 1U);
    EXPECT_EQ(attributes_of(folder, staging_copies(folder).front()) & HIDDEN, HIDDEN);

    kill(switching.pid, SIGKILL);
    finish(switching);

    EXPECT_TRUE(copies_go_within(folder, std::chrono::milliseconds(5000)));
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    EXPECT_EQ(inode_of(folder, FIRST_SAVE), inode_of(folder, "Orbanex.mtl"));
    kill(holder.pid, SIGKILL);
    finish(holder);

    const Result clean = run(folder.path(), "2\r\n");

    EXPECT_EQ(clean.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    EXPECT_EQ(attributes_of(folder, "Orbanex.mtl") & HIDDEN, 0UL);
}

// Held for longer than the switch waits: the switch fails and changes nothing, and its save stays.
TEST_P(HeldActiveFile, TooLongIsReportedAndNothingIsLost)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(40000), false, GetParam());
    const auto started = Clock::now();

    const Result result = run(folder.path(), "2\r\n\r\n");
    const auto took = Clock::now() - started;
    kill(holder.pid, SIGKILL);
    finish(holder);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(copy_failure_reason(result.output), "") << result.output;
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    EXPECT_TRUE(copies_go_within(folder, std::chrono::milliseconds(5000)));
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    EXPECT_EQ(inode_of(folder, FIRST_SAVE), inode_of(folder, "Orbanex.mtl"));
    // It gave the holder a few seconds, and then gave up.
    EXPECT_GE(took, std::chrono::milliseconds(4000));
    EXPECT_LT(took, std::chrono::milliseconds(20000));

    EXPECT_EQ(run(folder.path(), "2\r\n").exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

RunSetup form(const std::string &choice)
{
    RunSetup setup;
    setup.arguments = {choice};
    return setup;
}

// The game maps the active file. The player clicks the shortcut for 2, sees nothing for a few
// seconds, and clicks again: the second run finds the first run's save and counts on it. The first
// gives up, the game lets go, and the second run's switch happens: the look is in the save.
TEST(MappedActiveFile, TwoClicksLoseNoLook)
{
    const ModelFolder folder;
    Process mapper = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(60000), false, "map");
    Process first = start(folder.path(), form("2"));
    ASSERT_TRUE(within(run_timeout(), [&] { return std::filesystem::exists(folder.path() / FIRST_SAVE); }))
        << "the first run never kept the earlier file";
    // Well within the few seconds that the first run tries its rename for.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Process second = start(folder.path(), form("2"));
    ASSERT_TRUE(ends_within(first, run_timeout()));
    const Result first_result = finish(first);
    kill(mapper.pid, SIGKILL);
    finish(mapper);
    const Result second_result = finish(second);

    EXPECT_EQ(first_result.exit_status, 1);
    EXPECT_EQ(first_result.output, kept_line(FIRST_SAVE));
    EXPECT_EQ(second_result.exit_status, 0);
    EXPECT_EQ(second_result.output, "Switched to standard colours (" + variant_path("_notex.mtl") + ")\r\n");
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// While a switch waits for another program to let go of the active file, its copy is its own: no
// other program can delete it, and the switch happens once the file is free.
TEST(HeldActiveFile, TheWaitingSwitchsCopyCannotBeDeleted)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(30000));
    Process switching = start(folder.path(), form("2"));
    ASSERT_TRUE(within(run_timeout(), [&] {
        return std::filesystem::exists(folder.path() / FIRST_SAVE) && !staging_copies(folder).empty();
    })) << "the switch never kept the earlier file";
    const std::string copy = staging_copies(folder).front();

    const Result deleting = run_helper(folder, {"delete", copy});
    kill(holder.pid, SIGKILL);
    finish(holder);
    const Result result = finish(switching);

    EXPECT_EQ(deleting.output, "error 32\r\n"); // ERROR_SHARING_VIOLATION
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// Choosing the look that is active already writes nothing, and so needs nothing of the program that
// holds the file: it succeeds at once.
TEST(HeldActiveFile, ChoosingTheActiveLookWritesNothing)
{
    const ModelFolder folder;
    folder.write("Orbanex.mtl", NOTEX);
    const ino_t before = inode_of(folder, "Orbanex.mtl");
    Process holder = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(30000));
    const auto started = Clock::now();

    const Result result = run(folder.path(), "", form("2"));
    const auto took = Clock::now() - started;
    kill(holder.pid, SIGKILL);
    finish(holder);

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, "Already the standard colours (" + variant_path("_notex.mtl") + ")\r\n");
    EXPECT_EQ(inode_of(folder, "Orbanex.mtl"), before);
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
    // It did not wait for the holder, which a rename would have had to.
    EXPECT_LT(took, std::chrono::milliseconds(4000));
}

// Held open without delete sharing, or mapped into memory, for a moment: the switch waits for it,
// and then leaves an active file that is not hidden.
class BriefHold : public ::testing::TestWithParam<const char *> {};

TEST_P(BriefHold, IsWaitedFor)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(1500), false, GetParam());
    const auto started = Clock::now();

    const Result result = run(folder.path(), "2\r\n");
    const auto took = Clock::now() - started;
    finish(holder);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner());
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    EXPECT_EQ(attributes_of(folder, "Orbanex.mtl") & HIDDEN, 0UL);
    // Done before the holder let go, it would not have met the holder at all.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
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
        EXPECT_TRUE(copies_go_within(folder, std::chrono::milliseconds(5000))) << "killed after " << part << " bytes";
        EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE) << "killed after " << part << " bytes";
        EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES) << "killed after " << part << " bytes";
    }
}

// A switch from the command line waits for Enter after a failure only where a person can see the
// window and answer in it: a console that Windows opened for this run alone, with a window that is
// shown, and standard input that is that console. Launchers start programs in every other way too.
struct LaunchCase {
    const char *name;
    const char *how; // as windows_helper.exe launch takes it
    const char *form;
    // The lines that its console window shows while it waits, or "" where it must not wait, and the
    // status with which it then ends, after what it wrote to the launcher's own standard output.
    std::string screen;
    int ended;
    std::string passed_on = "";
};

const std::string PRESS_ENTER = "Press Enter to close this window.\r\n";

const LaunchCase LAUNCH_CASES[] = {
    // A switch whose variant is missing.
    {"FromAShortcut", "new-console", "1", not_found_line("_withtex.mtl") + PRESS_ENTER, 1},
    {"InAHiddenWindow", "new-console-hidden", "1", "", 1},
    {"WithInputFromAPipe", "new-console-piped", "1", "", 1},
    {"WithoutAWindow", "no-window", "1", "", 1},
    {"WithoutAConsole", "detached", "1", "", 1},
    {"InAConsoleItShares", "shared-console", "1", "", 1},
    {"OnAWindowStationNobodySees", "hidden-station", "1", "", 1},
    // An answer that a person must read waits as a failed switch does; a script's does not.
    {"StatusFromAShortcut", "new-console", "--status", "neither variant\r\n" + PRESS_ENTER, 0},
    {"StatusWithInputFromAPipe", "new-console-piped", "--status", "", 0, "neither variant\r\n"},
    // An option that Velmora does not know ends at once, with a console as input too.
    {"UnknownOptionFromAShortcut", "new-console", "--stat", "", 64},
};

class ConsoleWindow : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(ConsoleWindow, WaitsOnlyWhereAPersonCanAnswer)
{
    const LaunchCase &launch = GetParam();
    const ModelFolder folder;
    folder.remove("Textures/_withtex.mtl");
    const auto files_before = folder.snapshot();
    const bool waits = !launch.screen.empty();

    // Wine takes seconds under emulation to open a console window. A run that ends by itself is
    // given all the time it needs; one that waits is looked at after a while, and must then show the
    // lines that it waits under.
    const Result result = run_helper(
        folder, {"launch", launch.how, waits ? "30000" : "90000", windows_path(program_path()), launch.form});

    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(result.output, waits ? "waiting\r\n" + launch.screen
                                   : launch.passed_on + "ended " + std::to_string(launch.ended) + "\r\n");
    EXPECT_EQ(folder.snapshot(), files_before);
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

// `--status` reports an active file that another program holds shared with nobody.
TEST(Status, OfAnActiveFileHeldByAnotherProgramIsAFailure)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(30000), true);
    RunSetup setup;
    setup.arguments = {"--status"};

    const Result result = run(folder.path(), "", setup);
    kill(holder.pid, SIGKILL);
    finish(holder);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error.rfind("Orbanex.mtl could not be read (", 0), 0U) << result.error;
}

// Gives the active file as many hard links as ext4 allows, elsewhere on the same file system, so
// that no further one can be made: the save must then be a copy, as on FAT or exFAT.
void use_up_hard_links(const ModelFolder &folder, const ModelFolder &elsewhere)
{
    const std::string active = (folder.path() / "Orbanex.mtl").string();
    for (int link_number = 0;; ++link_number) {
        const std::string name = (elsewhere.path() / ("link" + std::to_string(link_number))).string();
        if (link(active.c_str(), name.c_str()) == 0)
            continue;
        if (errno != EMLINK || link_number < 1000)
            throw std::runtime_error("cannot use up the hard links of Orbanex.mtl on this file system: " +
                                     std::string(std::strerror(errno)));
        return;
    }
}

struct NoLinksCase {
    const char *name;
    std::optional<std::uint64_t> file_size_limit; // a disk that fills up, for the copy of the earlier file
    int exit_status;
};

const NoLinksCase NO_LINKS_CASES[] = {
    {"KeepsACopy", std::nullopt, 0},
    {"AndNoRoomForACopyStopTheSwitch", 65536, 1},
};

class WithoutHardLinks : public ::testing::TestWithParam<NoLinksCase> {};

TEST_P(WithoutHardLinks, TheEarlierFile)
{
    const NoLinksCase &no_links = GetParam();
    std::mt19937 random(5);
    const ModelFolder folder;
    const ModelFolder elsewhere(false);
    const std::string earlier = random_bytes(random, std::size_t{1} << 20);
    folder.write("Orbanex.mtl", earlier);
    use_up_hard_links(folder, elsewhere);
    RunSetup setup;
    setup.file_size_limit = no_links.file_size_limit;

    const Result result = run(folder.path(), "2\r\n\r\n", setup);

    EXPECT_EQ(result.exit_status, no_links.exit_status);
    EXPECT_TRUE(copies_go_within(folder, std::chrono::milliseconds(5000)));
    if (no_links.exit_status == 0) {
        EXPECT_EQ(result.output, banner());
        EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
        EXPECT_PRED_FORMAT2(SameBytes, folder.read(FIRST_SAVE), earlier);
        struct stat status {};
        ASSERT_EQ(stat((folder.path() / FIRST_SAVE).c_str(), &status), 0);
        EXPECT_EQ(status.st_nlink, 1U) << "a second name of the earlier file, where only a copy can be made";
        EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    } else {
        EXPECT_NE(copy_failure_reason(result.output), "") << result.output;
        EXPECT_PRED_FORMAT2(SameBytes, folder.read("Orbanex.mtl"), earlier);
        EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
    }
}

INSTANTIATE_TEST_SUITE_P(Keep, WithoutHardLinks, ::testing::ValuesIn(NO_LINKS_CASES), CaseName());

// A Wine server of the test's own, in a copy of the tests' prefix, which runs under the syscall
// tracer with `tracing` as the tracer's options. Programs that the launcher starts with
// in_prefix() are served by it.
class TracedWineServer {
  public:
    explicit TracedWineServer(const std::vector<std::string> &tracing) : prefix_(parent_.path() / "prefix")
    {
        if (run(parent_.path(), "", launcher_command("--copy-prefix", {prefix_.string()})).exit_status != 0)
            throw std::runtime_error("cannot copy the Wine prefix");
        RunSetup serving = launcher_command("--serve", {});
        serving.environment = in_prefix();
        serving.wrapper = {syscall_tracer_path()};
        serving.wrapper.insert(serving.wrapper.end(), tracing.begin(), tracing.end());
        serving.wrapper.push_back("--");
        server_ = start(parent_.path(), serving);
        // A program started before the server listens would start an untraced server of its own.
        // Debian's Wine keeps the server's folder in a folder of /tmp that the prefix names.
        std::ifstream named(prefix_ / "wineserver");
        std::string base;
        named >> base;
        struct stat status {};
        if (base.empty() || stat(prefix_.c_str(), &status) != 0)
            throw std::runtime_error("cannot tell where the Wine server of " + prefix_.string() + " listens");
        char socket[128];
        std::snprintf(socket, sizeof socket, "/tmp/%s/server-%llx-%llx/socket", base.c_str(),
                      static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino));
        if (!within(run_timeout(), [&] { return std::filesystem::exists(socket); }))
            throw std::runtime_error(std::string("the traced Wine server did not listen at ") + socket);
    }
    ~TracedWineServer()
    {
        RunSetup stopping = launcher_command("--stop", {});
        stopping.environment = in_prefix();
        run(parent_.path(), "", stopping);
        finish(server_);
    }
    TracedWineServer(const TracedWineServer &) = delete;
    TracedWineServer &operator=(const TracedWineServer &) = delete;
    std::vector<std::pair<std::string, std::string>> in_prefix() const
    {
        return {{"VELMORA_TEST_WINEPREFIX", prefix_.string()}};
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

    ModelFolder parent_{false};
    std::filesystem::path prefix_;
    Process server_;
};

// A rename that the system reports as failed may have taken effect (a network redirector that
// replays a request). Under Wine the Wine server renames files for Windows programs: the tracer lets
// its rename take effect and then reports a failure. The switch looks before it reports: it happened.
TEST(UncertainRename, ThatTookEffectIsASwitch)
{
    const ModelFolder folder;
    const TracedWineServer server({"--fail-rename-to", "Orbanex.mtl"});
    RunSetup setup = form("2");
    setup.environment = server.in_prefix();

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output,
              "Switched to standard colours (" + variant_path("_notex.mtl") + ")\r\n" + kept_line(FIRST_SAVE));
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// Where no hard link can keep the earlier file, the save is a copy, named where no name may be
// replaced. Another program that takes the name after the link was refused keeps its file.
TEST(Keep, ASaveCopyNeverReplacesANameTakenMeanwhile)
{
    const ModelFolder folder;
    const TracedWineServer server({"--refuse-link-to", FIRST_SAVE});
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

std::string read_whole(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What a power cut can leave of a run of Velmora.exe (see crash_explorer.h). Under Wine the Windows
// program's own process writes and flushes, and the Wine server makes, links and renames files for
// it: both run under the tracer, and their records merge by their moments.
class PowerCut : public ::testing::TestWithParam<bool> {};

TEST_P(PowerCut, KeepsTheOldLookOrTheNewOneAndEverySave)
{
    const bool keeps_a_look = GetParam();
    const ModelFolder folder;
    folder.write("Orbanex.mtl", keeps_a_look ? OLD_ACTIVE : WITHTEX);
    const ModelFolder records(false);
    const DiskBefore before = read_disk(folder);
    Result result;
    {
        const TracedWineServer server({"--record", (records.path() / "server").string()});
        RunSetup setup = form("2");
        setup.environment = server.in_prefix();
        setup.wrapper = {syscall_tracer_path(), "--record", (records.path() / "program").string(), "--"};
        result = run(folder.path(), "", setup);
    }
    ASSERT_EQ(result.exit_status, 0) << result.error;
    const std::string record =
        merge_records({read_whole(records.path() / "server"), read_whole(records.path() / "program")});

    for (const FileSystemModel model : {FileSystemModel::Journaled, FileSystemModel::Weakest}) {
        const Exploration exploration = explore(record, before, model, {"2"}, NOTEX);
        for (std::size_t at = 0; at < exploration.faults.size() && at < 5; ++at)
            ADD_FAILURE() << exploration.faults[at];
        EXPECT_EQ(exploration.faults.size(), 0U);
        // A record that missed the program's writes or the server's names would explore next to nothing.
        EXPECT_GE(exploration.moments, keeps_a_look ? 7U : 5U);
        std::printf("Velmora.exe %s, %s model: %zu crash states at %zu moments, %zu of them different, each "
                    "rebuilt for the next run\n",
                    keeps_a_look ? "keeping a look by hard link" : "switching between variants", model_name(model),
                    exploration.states, exploration.moments, exploration.distinct);
    }
}

INSTANTIATE_TEST_SUITE_P(Wine, PowerCut, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &keeps) {
    return std::string(keeps.param ? "SwitchThatKeepsALookByHardLink" : "PlainSwitch");
});

} // namespace
