// What a power cut can leave of a switch of the Linux program, explored from recorded runs (see
// crash_explorer.h): every crash state keeps the old look or the new one, and every save.
#include "crash_explorer.h"
#include "other_programs.h"
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

struct Scenario {
    const char *name;
    const std::string *active; // what Orbanex.mtl holds before the run
    std::vector<SystemCallFault> faults;
    std::vector<std::string> arguments = {"2"};
    const std::string *saved = nullptr;             // what Orbanex.mtl.bak holds, if there is one
    std::map<std::string, std::string> beside = {}; // further files in the folder before the run
    std::vector<std::string> tracing = {};          // further options of the tracer
    const std::string *on_disk = nullptr;           // what the disk holds of Orbanex.mtl, written without a flush
    const std::string *renamed_over = nullptr;      // what the disk holds under Orbanex.mtl, renamed without a flush
    const char *other = nullptr; // another program's action just after the earlier look is kept; "../look"
                                 // holds WRITTEN_BY_ANOTHER_PROGRAM
};

const std::string LOOK_A = material_bytes("look A");
const std::string LOOK_B = material_bytes("look B");

const Scenario SCENARIOS[] = {
    {"PlainSwitch", &WITHTEX, {}},
    {"SwitchThatKeepsALook", &OLD_ACTIVE, {}},
    // FAT: no hard links, no nameless files, no rename that refuses to replace.
    {"SwitchThatKeepsALookAsOnFat", &OLD_ACTIVE, AS_ON_FAT},
    // The save takes the number after the highest.
    {"SwitchThatKeepsALookAfterEarlierSaves",
     &OLD_ACTIVE,
     {},
     {"2"},
     nullptr,
     {{FIRST_SAVE, LOOK_A}, {SECOND_SAVE, LOOK_B}}},
    // A copy that a killed run left is removed.
    {"SwitchBesideAnAbandonedCopy", &OLD_ACTIVE, {}, {"2"}, nullptr, {{".Orbanex.mtl.0123456789abcdef", NOTEX}}},
    // A rename that took effect and reported a failure.
    {"SwitchWhoseRenameReportsAFailure", &OLD_ACTIVE, {}, {"2"}, nullptr, {}, {"--fail-rename-to", "Orbanex.mtl"}},
    // The chosen look is in place already, written just before without a flush: the run writes
    // nothing, but what it reports must be on the disk.
    {"AlreadyOverUnflushedBytes", &NOTEX, {}, {"2"}, nullptr, {}, {}, &WITHTEX},
    // A run killed after its rename and before it flushed the folder: the chosen look is in place,
    // but the disk may still name the earlier file.
    {"AlreadyOverAnUnflushedName", &NOTEX, {}, {"2"}, nullptr, {}, {}, nullptr, &WITHTEX},
    // The save comes back over a look of the player's own, which is kept first. It is named, so that
    // the next run after a power cut brings back the same save, not the look kept meanwhile.
    {"RestoreThatKeepsALook", &OLD_ACTIVE, {}, {"--restore", FIRST_SAVE}, &WITHTEX},
    {"RestoreThatKeepsALookAsOnFat", &OLD_ACTIVE, AS_ON_FAT, {"--restore", FIRST_SAVE}, &WITHTEX},
    // Another program writes a new look while the switch keeps the earlier one, and puts it on the
    // disk: the switch keeps that look too, and it must outlast a power cut as the earlier one does.
    {"SwitchWhileAnotherProgramWritesInPlace",
     &OLD_ACTIVE,
     {},
     {"2"},
     nullptr,
     {},
     {},
     nullptr,
     nullptr,
     "cat ../look >Orbanex.mtl"},
    {"SwitchWhileAnotherProgramRenamesALookOver",
     &OLD_ACTIVE,
     {},
     {"2"},
     nullptr,
     {},
     {},
     nullptr,
     nullptr,
     "cat ../look >Orbanex.mtl.incoming && mv Orbanex.mtl.incoming Orbanex.mtl"},
    {"SwitchAsOnFatWhileAnotherProgramWritesInPlace",
     &OLD_ACTIVE,
     AS_ON_FAT,
     {"2"},
     nullptr,
     {},
     {},
     nullptr,
     nullptr,
     "cat ../look >Orbanex.mtl"},
};

// The call of a run in `folder` after which the save of the earlier look has its name.
std::size_t call_that_names_the_save(const ModelFolder &folder, const Scenario &scenario)
{
    const ModelFolder records(false);
    const std::string record = (records.path() / "record").string();
    RunSetup setup;
    setup.arguments = scenario.arguments;
    setup.faults = scenario.faults;
    setup.wrapper = {
        syscall_tracer_path(), "--folder", fs::canonical(folder.path()).string(), "--record", record, "--"};
    if (run(folder.path(), "", setup).exit_status != 0)
        throw std::runtime_error("the run to record failed");
    std::ifstream lines(record);
    return moments_of({std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>()}, FIRST_SAVE).kept;
}

class CrashStates : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashStates, KeepTheOldLookOrTheNewOneAndEverySave)
{
    const Scenario &scenario = GetParam();
    // The other program's look lies beside the model folder.
    const auto look_beside = [](const ModelFolder &model) {
        std::ofstream(model.path().parent_path() / "look", std::ios::binary) << WRITTEN_BY_ANOTHER_PROGRAM;
    };
    const ModelFolder folder(true, "Orbanex");
    look_beside(folder);
    std::vector<std::string> acting;
    if (scenario.other != nullptr) {
        const ModelFolder first(true, "Orbanex");
        look_beside(first);
        first.write("Orbanex.mtl", *scenario.active);
        const std::size_t kept = call_that_names_the_save(first, scenario);
        ASSERT_GT(kept, 0U);
        acting = {"--folder",           fs::canonical(folder.path()).string(),
                  "--record-actions",   "--act-at-call",
                  std::to_string(kept), scenario.other};
    }
    folder.write("Orbanex.mtl", *scenario.active);
    if (scenario.saved != nullptr)
        folder.write(FIRST_SAVE, *scenario.saved + "# a look of its own\r\n");
    for (const auto &[name, bytes] : scenario.beside)
        folder.write(name, bytes);
    const std::string brought = scenario.saved != nullptr ? folder.read(FIRST_SAVE) : NOTEX;
    const ModelFolder record_folder(false);
    const std::string record_path = (record_folder.path() / "record").string();
    RunSetup setup;
    setup.arguments = scenario.arguments;
    setup.faults = scenario.faults;
    setup.wrapper = {syscall_tracer_path(), "--record", record_path};
    setup.wrapper.insert(setup.wrapper.end(), scenario.tracing.begin(), scenario.tracing.end());
    setup.wrapper.insert(setup.wrapper.end(), acting.begin(), acting.end());
    setup.wrapper.push_back("--");
    DiskBefore before = read_disk(folder);
    if (scenario.on_disk != nullptr)
        leave_unflushed(before, folder, "Orbanex.mtl", *scenario.on_disk);
    if (scenario.renamed_over != nullptr)
        leave_rename_unflushed(before, folder, "Orbanex.mtl", *scenario.renamed_over);

    const Result result = run(folder.path(), "", setup);

    ASSERT_EQ(result.exit_status, 0) << result.error;
    if (scenario.other != nullptr) {
        ASSERT_EQ(result.output, "Switched to standard colours (Textures/_notex.mtl)\n" + kept_line(FIRST_SAVE) +
                                     "Kept a newer Orbanex.mtl, written during the switch, as " + SECOND_SAVE + "\n");
    }
    std::ifstream record_file(record_path);
    const std::string record((std::istreambuf_iterator<char>(record_file)), std::istreambuf_iterator<char>());
    for (const FileSystemModel model : {FileSystemModel::Journaled, FileSystemModel::Weakest}) {
        const Exploration exploration = explore(record, before, model, scenario.arguments, brought);
        for (std::size_t at = 0; at < exploration.faults.size() && at < 5; ++at)
            ADD_FAILURE() << exploration.faults[at] << "\n" << record;
        EXPECT_EQ(exploration.faults.size(), 0U);
        std::printf("%s, %s model: %zu crash states at %zu moments, %zu of them different, each rebuilt for the "
                    "next run\n",
                    scenario.name, model_name(model), exploration.states, exploration.moments, exploration.distinct);
    }
}

INSTANTIATE_TEST_SUITE_P(PowerCut, CrashStates, ::testing::ValuesIn(SCENARIOS), CaseName());

} // namespace
