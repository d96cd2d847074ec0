// Another program acting on the model folder just after each file-system call of a run of the Linux
// program, the program's looks at files included (see other_programs.h).
#include "other_programs.h"
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>

using namespace velmora_test;

namespace {

const std::string LOOK_A = material_bytes("look A");
const std::string SWITCHED = "Switched to standard colours (Textures/_notex.mtl)";

const OtherProgramScenario SCENARIOS[] = {
    {"SwitchBetweenTheVariants",
     {"2"},
     &WITHTEX,
     {},
     &NOTEX,
     SWITCHED,
     FIRST_SAVE,
     0,
     {},
     false,
     "Textures/_withtex.mtl"},
    {"SwitchThatKeepsALook", {"2"}, &OLD_ACTIVE, {}, &NOTEX, SWITCHED, FIRST_SAVE, 0, {}, false, FIRST_SAVE},
    // No nameless files: the switch's copy is written under its name, once the look is kept.
    {"SwitchThatKeepsALookAsOnFat",
     {"2"},
     &OLD_ACTIVE,
     {},
     &NOTEX,
     SWITCHED,
     FIRST_SAVE,
     0,
     AS_ON_FAT,
     false,
     FIRST_SAVE},
    // Times that tell nothing: the switch judges by holds and bytes alone.
    {"SwitchThatKeepsALookAheadOfTheClock",
     {"2"},
     &OLD_ACTIVE,
     {},
     &NOTEX,
     SWITCHED,
     FIRST_SAVE,
     0,
     {},
     true,
     FIRST_SAVE},
    // An earlier save holds the look: the switch counts on it, and keeps nothing.
    {"SwitchWhoseLookIsInASave",
     {"2"},
     &OLD_ACTIVE,
     {{FIRST_SAVE, OLD_ACTIVE}},
     &NOTEX,
     SWITCHED,
     SECOND_SAVE,
     0,
     {},
     false,
     FIRST_SAVE},
    // Times that do not move, and no exchange: where the file system is through FUSE, what lands in
    // the moment before the rename is said. (fusefat, for FAT, spins without end where another program
    // writes Orbanex.mtl in place just after the run's third call: exFAT stands for it.)
    {"SwitchThatKeepsALookOnExfatThroughFuse",
     {"2"},
     &OLD_ACTIVE,
     {},
     &NOTEX,
     SWITCHED,
     FIRST_SAVE,
     0,
     {},
     false,
     FIRST_SAVE,
     true},
    // The save is named: once the replaced look is kept, it is the newest save.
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
};

class AnotherProgram : public ::testing::TestWithParam<OtherProgramScenario> {};

TEST_P(AnotherProgram, ActingAfterAnyCallLosesNoLook)
{
    const OtherProgramScenario &scenario = GetParam();
    const ModelFolder records(false);
    const std::string record = (records.path() / "record").string();
    const std::string look = (records.path() / "look").string();
    records.write("look", WRITTEN_BY_ANOTHER_PROGRAM);
    const std::string same_size = (records.path() / "same-size-look").string();
    records.write("same-size-look", same_size_look(scenario.active->size()));
    const auto traced = [&](const RunFolders &folders, const std::vector<std::string> &options) {
        RunSetup setup;
        setup.arguments = scenario.arguments;
        setup.faults = scenario.faults;
        setup.wrapper = {syscall_tracer_path(), "--folder", folders.folder().path().string(), "--count-looks"};
        setup.wrapper.insert(setup.wrapper.end(), options.begin(), options.end());
        setup.wrapper.push_back("--");
        return setup;
    };

    std::optional<FatVolume> volume;
    if (scenario.on_exfat_through_fuse)
        volume.emplace(FatKind::Exfat);
    const std::filesystem::path inside = volume.has_value() ? volume->path() : std::filesystem::temp_directory_path();
    RecordedMoments moments;
    {
        RunFolders recorded(scenario, inside);
        recorded.next();
        const Result result = run(recorded.folder().path(), "", traced(recorded, {"--record", record}));
        ASSERT_EQ(result.exit_status, 0) << result.error;
        std::ifstream lines(record);
        moments =
            moments_of({std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>()}, scenario.next_save);
    }
    ASSERT_GT(moments.first_look, 0U);
    ASSERT_GT(moments.rename, moments.last_look);
    // The moment that no program can see is as short as it can be: no wait, no flush, no other call.
    EXPECT_EQ(moments.rename, moments.last_look + 1) << "the run does more between its last look and its rename";

    RunFolders folders(scenario, inside);
    const bool refuses_exchange = std::any_of(scenario.faults.begin(), scenario.faults.end(),
                                              [](const SystemCallFault &fault) { return fault.call == "renameat2"; });
    const RenameTraits traits{!volume.has_value(), !refuses_exchange && exchanges_names(folders.folder().path())};
    std::size_t runs = 0;
    // The other program acts where `tracing` says, which counts as just after call `at` of the record.
    const auto act = [&](const ActionCase &action, std::size_t at, std::vector<std::string> tracing,
                         const std::string &where) {
        if (!can_act(action.action, at, moments, scenario))
            return;
        folders.next();
        ++runs;
        tracing.push_back(command_for(action.action, scenario, look, same_size));
        const Result result = run(folders.folder().path(), "", traced(folders, tracing));
        const std::string wrong = wrong_after(folders.folder(), scenario, action.action, at, moments, result, traits);
        EXPECT_EQ(wrong, "") << "another program " << action.name << " " << where << "; the answer was:\n"
                             << result.output;
    };
    for (std::size_t call = 1; call <= moments.calls; ++call) {
        for (const ActionCase &action : ACTIONS)
            act(action, call, {"--act-at-call", std::to_string(call)},
                "after call " + std::to_string(call) + " of " + std::to_string(moments.calls));
    }
    // At the entry of the rename over Orbanex.mtl, after every call that the run makes before it, its
    // last look included: what lands there is seen after the rename, or lost only where no program
    // can see it.
    for (const ActionCase &action : ACTIONS)
        act(action, moments.rename - 1, {"--act-before-rename-to", "Orbanex.mtl"}, "at the entry of the rename");
    std::printf("%s: %zu runs, another program acting in one of %zu ways after one of %zu calls and at the entry of "
                "the rename; the run's last look at Orbanex.mtl is call %zu, its rename over it call %zu\n",
                scenario.name, runs, std::size(ACTIONS), moments.calls, moments.last_look, moments.rename);
}

INSTANTIATE_TEST_SUITE_P(OtherPrograms, AnotherProgram, ::testing::ValuesIn(SCENARIOS), CaseName());

} // namespace
