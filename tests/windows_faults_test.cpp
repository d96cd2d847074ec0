// Faults that only the Windows program meets, under Wine: other programs holding the active file
// open, the read-only attribute, and copies that killed runs left behind.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace velmora_test;

namespace {

using Clock = std::chrono::steady_clock;

// Starts the helper that holds `name` in the model folder open, without delete sharing (with
// `exclusive`, without any sharing), for the given time, and returns once it has the file.
Process hold(const ModelFolder &folder, const std::string &name, std::chrono::milliseconds time, bool exclusive = false)
{
    RunSetup setup;
    setup.program = windows_helper_path();
    setup.arguments = {"hold", name, std::to_string(time.count())};
    if (exclusive)
        setup.arguments.push_back("exclusive");
    Process holder = start(folder.path(), setup);
    if (!read_until(holder, "held\r\n", run_timeout()))
        throw std::runtime_error("the helper did not get hold of " + name);
    return holder;
}

TEST(HeldActiveFile, TheSwitchWaitsForAProgramThatHoldsItForAMoment)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(1500));
    const auto started = Clock::now();

    const Result result = run(folder.path(), "2\r\n");
    const auto took = Clock::now() - started;
    finish(holder);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner());
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    // Done before the helper let go, it would not have met the helper's handle at all.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
}

TEST(HeldActiveFile, AProgramThatHoldsItTooLongIsReportedAndNothingIsLost)
{
    const ModelFolder folder;
    Process holder = hold(folder, "Orbanex.mtl", std::chrono::milliseconds(30000));
    const auto started = Clock::now();

    const Result result = run(folder.path(), "2\r\n\r\n");
    const auto took = Clock::now() - started;
    kill(holder.pid, SIGKILL);
    finish(holder);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(copy_failure_reason(result.output), "") << result.output;
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
    // It gave the holder a few seconds, and then gave up.
    EXPECT_GE(took, std::chrono::milliseconds(4000));
    EXPECT_LT(took, std::chrono::milliseconds(20000));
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
    // Windows names are the same in any case, so no other form differs from a copy by case alone.
    copies.other_forms = {".Orbanex.mtl.backup", "Orbanex.mtl.0123456789abcdef"};
    copies.plant(folder);
    Process holder = hold(folder, copies.in_use, std::chrono::milliseconds(30000));

    const Result result = run(folder.path(), "2\r\n");
    kill(holder.pid, SIGKILL);
    finish(holder);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.entry_names(), copies.entries_after_a_switch());
}

} // namespace
