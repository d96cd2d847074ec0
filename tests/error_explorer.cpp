#include "error_explorer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/syscall.h>

namespace velmora_test {

namespace fs = std::filesystem;

namespace {

// The status of a run whose console failed.
constexpr int CONSOLE_FAILED = 217;

// When the saves of a scenario were written: every run lists them with that date, whenever it runs.
constexpr std::int64_t SAVES_WRITTEN = 1700000000;

// The errors of each call, by its number; then further errors of it that the Linux program tells
// apart, which the explorer of the Wine server's calls leaves out: Wine turns most of them into the
// Windows error of one before them, and each of its runs costs a start of Wine.
struct CallErrors {
    std::vector<int> errors;
    std::vector<int> further = {};
};

const std::map<long, CallErrors> ERRORS = {
    {SYS_openat, {{EACCES, EIO}, {EPERM}}},
    {SYS_read, {{EIO}}},
    {SYS_pread64, {{EIO}}},
    {SYS_write, {{EIO, ENOSPC}, {EDQUOT}}},
    {SYS_pwrite64, {{EIO, ENOSPC}, {EDQUOT}}},
    {SYS_copy_file_range, {{EIO, ENOSPC, EXDEV}, {EDQUOT}}},
    {SYS_sendfile, {{EIO, ENOSPC}, {EDQUOT}}},
    {SYS_fsync, {{EIO}}},
    {SYS_fdatasync, {{EIO}}},
    {SYS_ftruncate, {{EIO}}},
    {SYS_rename, {{EACCES, EIO}, {EPERM, EROFS}}},
    {SYS_renameat, {{EACCES, EIO}, {EPERM, EROFS}}},
    {SYS_renameat2, {{EACCES, EIO, EINVAL}, {EPERM, EROFS}}},
    {SYS_link, {{EPERM, ENOSPC}, {EROFS}}},
    {SYS_linkat, {{EPERM, ENOSPC}, {EROFS}}},
    // ENOENT: another program removed the name first.
    {SYS_unlink, {{EACCES, EBUSY}, {EPERM, EROFS, ENOENT}}},
    {SYS_unlinkat, {{EACCES, EBUSY}, {EPERM, EROFS, ENOENT}}},
    {SYS_fstat, {{EIO}}},
    {SYS_newfstatat, {{EIO}}},
    {SYS_getdents64, {{EIO}}},
    {SYS_flock, {{ENOLCK}}},
    {SYS_fcntl, {{EAGAIN}}},
    {SYS_inotify_add_watch, {{ENOSPC}}},
    {SYS_fchmod, {{EPERM}}},
    {SYS_fchown, {{EPERM}}},
    {SYS_utimensat, {{EPERM}}},
};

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
std::string unexplained(const std::string &output, const std::string &clean, const std::vector<std::string> &reasons,
                        const ModelFolder &folder, const ErrorScenario &scenario)
{
    const std::vector<std::string> got = lines_in(output);
    const std::vector<std::string> expected = lines_in(clean);
    // The lines that name a save of a look, by the look the save must hold.
    const std::vector<std::pair<std::string, const std::string *>> kept = {
        {"Kept the earlier Orbanex.mtl as ", scenario.active},
        {"Kept a newer Orbanex.mtl, written during the switch, as ", scenario.landing}};
    const auto unreadable = [&](const std::string &line) {
        return std::any_of(reasons.begin(), reasons.end(), [&](const std::string &reason) {
            return line.find("could not be read (" + reason + ")") != std::string::npos;
        });
    };
    std::size_t next = 0;
    for (const std::string &line : got) {
        if (next < expected.size() && line == expected[next]) {
            ++next;
            continue;
        }
        // The look kept, maybe under another name (one the failed call hid as taken), or once more.
        const auto saved = std::find_if(kept.begin(), kept.end(), [&](const auto &said) {
            const std::string name = line.substr(std::min(line.size(), said.first.size()));
            return said.second != nullptr && line.compare(0, said.first.size(), said.first) == 0 &&
                   fs::is_regular_file(folder.path() / name) && folder.read(name) == *said.second;
        });
        if (saved != kept.end()) {
            if (next < expected.size() && expected[next].compare(0, saved->first.size(), saved->first) == 0)
                ++next;
            continue;
        }
        if (next < expected.size() && unreadable(line) && line.compare(0, 20, expected[next], 0, 20) == 0) {
            ++next;
            continue;
        }
        return line;
    }
    return next == expected.size() ? "" : "missing: " + expected[next];
}

} // namespace

std::vector<int> errors_of_call(long call, bool further)
{
    const auto known = ERRORS.find(call);
    if (known == ERRORS.end())
        return {EIO};
    std::vector<int> errors = known->second.errors;
    if (further)
        errors.insert(errors.end(), known->second.further.begin(), known->second.further.end());
    return errors;
}

std::vector<long> listed_calls(const std::string &list)
{
    std::vector<long> calls;
    std::ifstream lines(list);
    for (long call = 0; lines >> call;)
        calls.push_back(call);
    return calls;
}

void fill(const ModelFolder &folder, const ErrorScenario &scenario)
{
    folder.write("Orbanex.mtl", *scenario.active);
    for (const auto &[name, bytes] : scenario.saves)
        folder.write(name, bytes);
    date_saves(folder, scenario);
}

void date_saves(const ModelFolder &folder, const ErrorScenario &scenario)
{
    for (const auto &[name, bytes] : scenario.saves)
        set_modified(folder.path() / name, SAVES_WRITTEN, 0);
}

std::multiset<std::string> looks_in(const ModelFolder &folder)
{
    std::multiset<std::string> looks;
    for (const auto &[name, bytes] : folder.snapshot()) {
        if (bytes != "<folder>" && !fs::is_symlink(folder.path() / name))
            looks.insert(bytes);
    }
    return looks;
}

namespace {

// Every look of the folder before the run is whole in some file, and nothing is left but what a
// failed run may leave.
void check_looks_and_leftovers(const ErrorScenario &scenario, const ModelFolder &folder,
                               const std::multiset<std::string> &before, const std::string &where)
{
    const std::multiset<std::string> after = looks_in(folder);
    for (const std::string &look : before)
        EXPECT_NE(after.count(look), 0U) << "a look of " << look.size() << " bytes is lost; " << where;
    for (const std::string &name : folder.entry_names()) {
        const bool allowed = MODEL_ENTRIES.count(name) != 0 || scenario.saves.count(name) != 0 ||
                             is_staging_copy(name) || (is_save(name) && before.count(folder.read(name)) != 0);
        EXPECT_TRUE(allowed) << name << " is left; " << where;
    }
}

// True where the lines of `some` are lines of `all`, in their order.
bool lines_among(const std::string &some, const std::string &all)
{
    const std::vector<std::string> lines = lines_in(all);
    auto next = lines.begin();
    for (const std::string &line : lines_in(some)) {
        next = std::find(next, lines.end(), line);
        if (next == lines.end())
            return false;
        ++next;
    }
    return true;
}

} // namespace

void check_failed_run(const ErrorScenario &scenario, const ModelFolder &folder,
                      const std::multiset<std::string> &before, const Result &result, const Result &clean,
                      const std::vector<std::string> &reasons, const std::string &unsure, const std::string &where)
{
    ASSERT_FALSE(result.timed_out) << where;
    EXPECT_EQ(result.signal, 0) << where;
    check_looks_and_leftovers(scenario, folder, before, where);
    const std::string active = folder.read("Orbanex.mtl");
    // The dialogue says only what went wrong: a switch that happened and could not keep a look, or
    // one that did not happen.
    const bool dialogue = scenario.arguments.empty();
    const bool switched =
        result.output.find("Switched to ") != std::string::npos ||
        result.output.find("Restored ") != std::string::npos ||
        (dialogue && result.exit_status == 1 && result.output.find(" could not be copied to ") == std::string::npos &&
         result.output.find(" was not found ") == std::string::npos);
    if (result.exit_status == 0) {
        EXPECT_EQ(unexplained(result.output, clean.output, reasons, folder, scenario), "") << where;
        EXPECT_EQ(result.error, clean.error) << where;
    } else {
        EXPECT_EQ(result.exit_status, 1) << where;
        std::size_t said = 0;
        for (const std::string &reason : reasons)
            said += times_in(result.output + result.error, reason);
        // A form says that line alone, on standard error; the dialogue says it last, on its output.
        const std::vector<std::string> said_last = lines_in(dialogue ? result.output : result.error);
        const bool only_unsure = !unsure.empty() && !said_last.empty() && said_last.back() == unsure &&
                                 (dialogue ? result.error.empty() : said_last.size() == 1);
        if (!only_unsure) {
            EXPECT_EQ(said, 1U) << where;
        }
    }
    const bool brought = scenario.brought != nullptr && (switched || result.exit_status == 0);
    const bool landed_in_place = !brought && scenario.landing != nullptr && active == *scenario.landing;
    if (!landed_in_place) {
        EXPECT_EQ(active, brought ? *scenario.brought : *scenario.active) << where;
    }
}

void check_run_with_failed_call(const ErrorScenario &scenario, const ModelFolder &folder,
                                const std::multiset<std::string> &before, const Result &result, const Result &clean,
                                const std::vector<std::string> &reasons, const std::string &unsure, bool may_be_console,
                                const std::string &where)
{
    const std::string said = result.output + result.error;
    const std::string clean_said = clean.output + clean.error;
    if (may_be_console && result.exit_status == CONSOLE_FAILED && said.find("EInOutError : ") != std::string::npos) {
        // What the run did before its console failed stands.
        check_looks_and_leftovers(scenario, folder, before, where);
        const std::string active = folder.read("Orbanex.mtl");
        EXPECT_TRUE(active == *scenario.active || (scenario.brought != nullptr && active == *scenario.brought))
            << where;
    } else if (may_be_console && result.exit_status == 0 && said.size() < clean_said.size() &&
               lines_among(result.output, clean.output) && lines_among(result.error, clean.error)) {
        // A line of the answer could not be written, and the run did all that it would have said.
        Result answered = result;
        answered.output = clean.output;
        answered.error = clean.error;
        check_failed_run(scenario, folder, before, answered, clean, reasons, unsure, where);
    } else {
        check_failed_run(scenario, folder, before, result, clean, reasons, unsure, where);
    }
}

void check_next_run(const ErrorScenario &scenario, const ModelFolder &folder, const std::multiset<std::string> &before,
                    const Result &next, const std::string &where)
{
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

std::map<std::string, std::string> state_of(const ModelFolder &folder)
{
    std::map<std::string, std::string> state;
    for (const auto &[name, bytes] : folder.snapshot())
        state[is_staging_copy(name) ? "a staging copy" : name] += bytes;
    return state;
}

} // namespace velmora_test
