// Every call that a run of the Linux program makes on a file of the model folder (the variants
// included) made to fail in turn, with an error that call really gives, by the tracer: the call is
// refused at its entry and does nothing. After each such run every look is whole in some file; a
// run that ends with 0 gives the answer of a run without the failure, which was gone around; one
// that ends with 1 names the system's own reason, once, and leaves Orbanex.mtl as its answer says;
// nothing is left but saves of looks and staging copies; and the next run in the same folder
// works, and removes those copies.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/syscall.h>

using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

const std::string LOOK_A = material_bytes("look A");
const std::string LOOK_B = material_bytes("look B");

struct ErrorScenario {
    const char *name;
    std::vector<std::string> arguments; // none: the dialogue
    std::string input;
    const std::string *active;
    std::map<std::string, std::string> saves;
    const std::string *brought; // what Orbanex.mtl holds once the run has switched; nullptr: it never switches
    std::vector<SystemCallFault> faults = {};
};

const ErrorScenario SCENARIOS[] = {
    {"PlainSwitch", {"2"}, "", &WITHTEX, {}, &NOTEX},
    {"SwitchThatKeepsALook", {"2"}, "", &OLD_ACTIVE, {}, &NOTEX},
    // No hard links, no nameless files, no rename that refuses to replace or exchanges: the copies
    // are written under their names, and renamed over.
    {"SwitchThatKeepsALookAsOnFat", {"2"}, "", &OLD_ACTIVE, {}, &NOTEX, AS_ON_FAT},
    // By name: the look kept by a restore that failed becomes the newest save.
    {"Restore", {"--restore", FIRST_SAVE}, "", &OLD_ACTIVE, {{FIRST_SAVE, LOOK_A}}, &LOOK_A},
    {"Status", {"--status"}, "", &OLD_ACTIVE, {}, nullptr},
    {"Saves",
     {"--saves"},
     "",
     &OLD_ACTIVE,
     {{FIRST_SAVE, LOOK_A}, {SECOND_SAVE, NOTEX}, {"Orbanex.mtl.3.bak", LOOK_B}},
     nullptr},
    {"Dialogue", {}, "2\r\n", &OLD_ACTIVE, {}, &NOTEX},
};

// The errors that each call gives on Linux where a disk, a file system or another program fails it.
const std::map<long, std::vector<int>> ERRORS = {
    {SYS_openat, {EACCES, EIO}},
    {SYS_read, {EIO}},
    {SYS_pread64, {EIO}},
    {SYS_write, {EIO, ENOSPC}},
    {SYS_pwrite64, {EIO, ENOSPC}},
    {SYS_copy_file_range, {EIO, ENOSPC, EXDEV}},
    {SYS_sendfile, {EIO, ENOSPC}},
    {SYS_fsync, {EIO}},
    {SYS_fdatasync, {EIO}},
    {SYS_ftruncate, {EIO}},
    {SYS_rename, {EACCES, EIO}},
    {SYS_renameat, {EACCES, EIO}},
    {SYS_renameat2, {EACCES, EIO, EINVAL}},
    {SYS_link, {EPERM, ENOSPC}},
    {SYS_linkat, {EPERM, ENOSPC}},
    {SYS_unlink, {EACCES, EBUSY}},
    {SYS_unlinkat, {EACCES, EBUSY}},
    {SYS_fstat, {EIO}},
    {SYS_newfstatat, {EIO}},
    {SYS_getdents64, {EIO}},
    {SYS_flock, {ENOLCK}},
    {SYS_fcntl, {EAGAIN}},
    {SYS_inotify_add_watch, {ENOSPC}},
    {SYS_fchmod, {EPERM}},
    {SYS_fchown, {EPERM}},
    {SYS_utimensat, {EPERM}},
};

// The bytes of every regular file below the folder.
std::multiset<std::string> looks_in(const ModelFolder &folder)
{
    std::multiset<std::string> looks;
    for (const auto &[name, bytes] : folder.snapshot()) {
        if (bytes != "<folder>" && !fs::is_symlink(folder.path() / name))
            looks.insert(bytes);
    }
    return looks;
}

std::size_t times_in(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A failure that was gone around leaves the answer of a run without it, but for what it made the
// run do that it says: a look kept, where the failed call kept it from being found elsewhere, or
// under another name (the save then holds the look that Orbanex.mtl held), and a save listed as one
// that could not be read, with the system's reason. Gives the first line that is none of those, or
// "".
std::string unexplained(const std::string &output, const std::string &clean, int error, const ModelFolder &folder,
                        const std::string &active)
{
    const std::vector<std::string> got = lines_in(output);
    const std::vector<std::string> expected = lines_in(clean);
    const std::string kept = "Kept the earlier Orbanex.mtl as ";
    const std::string unreadable = std::string("could not be read (") + std::strerror(error) + ")";
    std::size_t next = 0;
    for (const std::string &line : got) {
        if (next < expected.size() && line == expected[next]) {
            ++next;
            continue;
        }
        // The look kept, maybe under another name (one the failed call hid as taken), or once more.
        if (line.compare(0, kept.size(), kept) == 0) {
            const fs::path save = folder.path() / line.substr(kept.size());
            if (fs::is_regular_file(save) && folder.read(line.substr(kept.size())) == active) {
                if (next < expected.size() && expected[next].compare(0, kept.size(), kept) == 0)
                    ++next;
                continue;
            }
        }
        if (next < expected.size() && line.find(unreadable) != std::string::npos &&
            line.compare(0, 20, expected[next], 0, 20) == 0) {
            ++next;
            continue;
        }
        return line;
    }
    return next == expected.size() ? "" : "missing: " + expected[next];
}

class FailedCall : public ::testing::TestWithParam<ErrorScenario> {};

TEST_P(FailedCall, LosesNoLookAndTellsTheTruth)
{
    const ErrorScenario &scenario = GetParam();
    const ModelFolder records(false);
    const std::string list = (records.path() / "calls").string();
    const auto fill = [&](const ModelFolder &folder) {
        folder.write("Orbanex.mtl", *scenario.active);
        for (const auto &[name, bytes] : scenario.saves)
            folder.write(name, bytes);
    };
    const auto setup_for = [&](const ModelFolder &folder, const std::vector<std::string> &tracing) {
        RunSetup setup;
        setup.arguments = scenario.arguments;
        setup.faults = scenario.faults;
        setup.wrapper = {syscall_tracer_path(), "--folder", fs::canonical(folder.path()).string()};
        setup.wrapper.insert(setup.wrapper.end(), tracing.begin(), tracing.end());
        setup.wrapper.push_back("--");
        return setup;
    };

    std::vector<long> calls;
    Result clean;
    {
        const ModelFolder folder;
        fill(folder);
        clean = run(folder.path(), scenario.input, setup_for(folder, {"--list-calls", list}));
        ASSERT_EQ(clean.exit_status, 0) << clean.error;
        std::ifstream lines(list);
        for (long call = 0; lines >> call;)
            calls.push_back(call);
    }
    ASSERT_FALSE(calls.empty());

    std::size_t runs = 0;
    std::size_t failures = 0;
    for (std::size_t at = 1; at <= calls.size(); ++at) {
        const auto known = ERRORS.find(calls[at - 1]);
        const std::vector<int> errors = known != ERRORS.end() ? known->second : std::vector<int>{EIO};
        for (const int error : errors) {
            const ModelFolder folder;
            fill(folder);
            const std::multiset<std::string> before = looks_in(folder);
            const Result result = run(folder.path(), scenario.input,
                                      setup_for(folder, {"--fail-call", std::to_string(at), std::to_string(error)}));
            ++runs;
            const std::string where = "call " + std::to_string(at) + " of " + std::to_string(calls.size()) +
                                      " (system call " + std::to_string(calls[at - 1]) + ") failing with " +
                                      std::strerror(error) + ": status " + std::to_string(result.exit_status) + "\n" +
                                      result.output + result.error;
            ASSERT_FALSE(result.timed_out) << where;
            EXPECT_EQ(result.signal, 0) << where;
            const std::multiset<std::string> after = looks_in(folder);
            for (const std::string &look : before)
                EXPECT_NE(after.count(look), 0U) << "a look of " << look.size() << " bytes is lost; " << where;
            const std::string active = folder.read("Orbanex.mtl");
            // The dialogue says only what went wrong: a switch that happened and could not keep a
            // look, or one that did not happen.
            const bool dialogue = scenario.arguments.empty();
            const bool switched = result.output.find("Switched to ") != std::string::npos ||
                                  result.output.find("Restored ") != std::string::npos ||
                                  (dialogue && result.exit_status == 1 &&
                                   result.output.find(" could not be copied to ") == std::string::npos &&
                                   result.output.find(" was not found ") == std::string::npos);
            if (result.exit_status == 0) {
                EXPECT_EQ(unexplained(result.output, clean.output, error, folder, *scenario.active), "") << where;
                EXPECT_EQ(result.error, clean.error) << where;
            } else {
                ++failures;
                EXPECT_EQ(result.exit_status, 1) << where;
                EXPECT_EQ(times_in(result.output + result.error, std::strerror(error)), 1U) << where;
            }
            const bool brought = scenario.brought != nullptr && (switched || result.exit_status == 0);
            EXPECT_EQ(active, brought ? *scenario.brought : *scenario.active) << where;
            for (const std::string &name : folder.entry_names()) {
                const bool allowed = MODEL_ENTRIES.count(name) != 0 || scenario.saves.count(name) != 0 ||
                                     is_staging_copy(name) || (is_save(name) && before.count(folder.read(name)) != 0);
                EXPECT_TRUE(allowed) << name << " is left; " << where;
            }

            RunSetup again;
            again.arguments = scenario.arguments;
            again.faults = scenario.faults;
            const Result next = run(folder.path(), scenario.input, again);
            EXPECT_EQ(next.exit_status, 0) << "the next run: " << next.output << next.error << "; " << where;
            if (scenario.brought != nullptr) {
                EXPECT_EQ(folder.read("Orbanex.mtl"), *scenario.brought) << "the next run; " << where;
            }
            for (const std::string &name : folder.entry_names())
                EXPECT_FALSE(is_staging_copy(name)) << name << " is left after the next run; " << where;
            const std::multiset<std::string> finally = looks_in(folder);
            for (const std::string &look : before)
                EXPECT_NE(finally.count(look), 0U) << "the next run lost a look; " << where;
        }
    }
    std::printf("%s: %zu calls on the folder's files, each failed in turn: %zu runs, %zu of them failures "
                "that were said\n",
                scenario.name, calls.size(), runs, failures);
}

INSTANTIATE_TEST_SUITE_P(Errors, FailedCall, ::testing::ValuesIn(SCENARIOS), CaseName());

} // namespace
