// Every call that a run of the Linux program makes on a file of the model folder (the variants
// included), and every read and write of its console, made to fail in turn, with an error that call really gives, by
// the tracer: the call is refused at its entry and does nothing. After each such run every look is whole in some file;
// a run that ends with 0 gives the answer of a run without the failure, which was gone around; one that ends with 1
// names the system's own reason, once, and leaves Orbanex.mtl as its answer says; nothing is left but saves of looks
// and staging copies; and the next run in the same folder works, and removes those copies.
#include "error_explorer.h"
#include "other_programs.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/syscall.h>

using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

class FailedCall : public ::testing::TestWithParam<ErrorScenario> {};

TEST_P(FailedCall, LosesNoLookAndTellsTheTruth)
{
    const ErrorScenario &scenario = GetParam();
    const ModelFolder records(false);
    const std::string list = (records.path() / "calls").string();
    // Another program's look, renamed over Orbanex.mtl as the rename begins; the mark says it did.
    const fs::path landing = records.path() / "landing";
    const fs::path landed = records.path() / "landed";
    if (scenario.landing != nullptr)
        records.write("landing", *scenario.landing);
    const auto setup_for = [&](const ModelFolder &folder, const std::vector<std::string> &tracing) {
        RunSetup setup;
        setup.arguments = scenario.arguments;
        setup.faults = scenario.faults;
        setup.wrapper = {syscall_tracer_path(), "--folder", fs::canonical(folder.path()).string()};
        setup.wrapper.insert(setup.wrapper.end(), tracing.begin(), tracing.end());
        if (scenario.landing != nullptr)
            setup.wrapper.insert(setup.wrapper.end(), {"--act-before-rename-to", "Orbanex.mtl",
                                                       "cat '" + landing.string() +
                                                           "' >Orbanex.mtl.incoming && mv -f Orbanex.mtl.incoming "
                                                           "Orbanex.mtl && : >'" +
                                                           landed.string() + "'"});
        setup.wrapper.push_back("--");
        return setup;
    };
    if (scenario.landing != nullptr) {
        const ModelFolder folder;
        if (!exchanges_names(folder.path()))
            GTEST_SKIP() << "the file system of " << folder.path() << " exchanges no names";
    }

    std::vector<long> calls;
    Result clean;
    {
        const ModelFolder folder;
        fill(folder, scenario);
        clean = run(folder.path(), scenario.input, setup_for(folder, {"--console-calls", "--list-calls", list}));
        ASSERT_EQ(clean.exit_status, 0) << clean.error;
        calls = listed_calls(list);
    }
    ASSERT_FALSE(calls.empty());

    std::size_t runs = 0;
    std::size_t failures = 0;
    for (std::size_t at = 1; at <= calls.size(); ++at) {
        for (const int error : errors_of_call(calls[at - 1], true)) {
            const ModelFolder folder;
            fill(folder, scenario);
            std::multiset<std::string> before = looks_in(folder);
            fs::remove(landed);
            const Result result =
                run(folder.path(), scenario.input,
                    setup_for(folder, {"--console-calls", "--fail-call", std::to_string(at), std::to_string(error)}));
            ++runs;
            const std::string where = "call " + std::to_string(at) + " of " + std::to_string(calls.size()) +
                                      " (system call " + std::to_string(calls[at - 1]) + ") failing with " +
                                      std::strerror(error) + ": status " + std::to_string(result.exit_status) + "\n" +
                                      result.output + result.error;
            // The look that landed must stay, unless the run says that it may be lost: where the
            // failed call refused the exchange, as a file system without one does.
            const bool loss_said = lines_in(result.error) == std::vector<std::string>{MAY_BE_LOST};
            if (fs::exists(landed) && !loss_said)
                before.insert(*scenario.landing);
            check_run_with_failed_call(scenario, folder, before, result, clean, {std::strerror(error)},
                                       scenario.landing != nullptr ? MAY_BE_LOST : "",
                                       calls[at - 1] == SYS_read || calls[at - 1] == SYS_write, where);
            if (result.exit_status != 0)
                ++failures;

            RunSetup again;
            again.arguments = scenario.arguments;
            again.faults = scenario.faults;
            check_next_run(scenario, folder, before, run(folder.path(), scenario.input, again), where);
        }
    }
    std::printf(
        "%s: %zu calls on the folder's files and its console, each failed in turn: %zu runs, %zu of them failures "
        "that were said\n",
        scenario.name, calls.size(), runs, failures);
}

INSTANTIATE_TEST_SUITE_P(Errors, FailedCall, ::testing::ValuesIn(ERROR_SCENARIOS), CaseName());

} // namespace
