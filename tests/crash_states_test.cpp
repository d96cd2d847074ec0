// What a power cut can leave of a switch. A killed process still gets its writes to the disk; a
// machine that loses power does not. So the file-system calls of real runs of the Linux program are
// recorded (syscall_tracer --record), every state of the disk that those calls allow at every moment
// is built under two models of the file system, and each state is checked against what Velmora
// promises. Each state is then made real in a folder, and the next run must recover from it.
//
// The models:
// - Journaled (ext4, xfs, NTFS): operations on names reach the disk in order. A file's data is on
//   the disk only after a flush of that file. A name operation is on the disk once a later flush of
//   its folder, or of any file, has completed; until then, any prefix of the name operations may be.
// - Weakest (FAT, no journal): before a flush of the folder, any subset of the folder's name
//   operations may be on the disk, in any order. A file's unflushed data may be missing or partly
//   written.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t TMPFILE_FLAG = 020000000; // the bit of O_TMPFILE that sets it apart from O_DIRECTORY

enum class Model { Journaled, Weakest };

// A change to the folder's names: `name` set to `file`, `from` moved to `name`, or `name` removed.
struct NameOperation {
    enum Kind { Set, Move, Remove } kind;
    std::string name;
    std::string from;
    std::string file;
};

// A file's bytes: all that were written by a moment, and those that a flush had put on the disk.
struct FileData {
    std::string written;
    std::string flushed;
};

// What the disk may hold at one moment of a run: the name operations, of which the first
// `lasting_names` are on the disk for sure, and every file's data.
struct Moment {
    std::vector<NameOperation> names;
    std::size_t lasting_names = 0;
    std::map<std::string, FileData> files;
};

// A state of the disk after a power cut: the folder's names, each with its file and that file's bytes.
struct Entry {
    std::string file;
    std::string bytes;
    bool operator<(const Entry &other) const { return std::tie(file, bytes) < std::tie(other.file, other.bytes); }
};
using DiskState = std::map<std::string, Entry>;

std::string unhex(const std::string &hex)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return bytes;
}

std::string file_id(const fs::path &path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Replays the recorded calls from the disk as the run found it, and gives what the disk may hold
// after each of them: moments[k] is the moment after the first k calls.
std::vector<Moment> replay(const std::string &trace, const Moment &start, Model model)
{
    std::vector<Moment> moments{start};
    std::map<std::pair<std::string, std::string>, std::size_t> copied; // bytes copied so far, from and to
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        Moment moment = moments.back();
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "create") {
            std::string name, file;
            words >> name >> file;
            moment.files[file] = {};
            if (name != "-")
                moment.names.push_back({NameOperation::Set, name, "", file});
        } else if (kind == "data") {
            std::string from, to;
            std::size_t count = 0;
            words >> from >> to >> count;
            std::size_t &offset = copied[{from, to}];
            moment.files.at(to).written += moment.files.at(from).written.substr(offset, count);
            offset += count;
        } else if (kind == "write") {
            std::string file, hex;
            std::size_t offset = 0;
            words >> file >> offset >> hex;
            std::string &written = moment.files.at(file).written;
            const std::string bytes = unhex(hex);
            written.resize(std::max(written.size(), offset + bytes.size()));
            written.replace(offset, bytes.size(), bytes);
        } else if (kind == "link") {
            std::string name, file;
            words >> name >> file;
            moment.names.push_back({NameOperation::Set, name, "", file});
        } else if (kind == "rename") {
            std::string from, file, to;
            words >> from >> file >> to;
            moment.names.push_back({NameOperation::Move, to, from, file});
        } else if (kind == "unlink") {
            std::string name;
            words >> name;
            moment.names.push_back({NameOperation::Remove, name, "", ""});
        } else if (kind == "flush") {
            std::string file;
            words >> file;
            const bool folder = file.back() == '/';
            if (!folder)
                moment.files.at(file).flushed = moment.files.at(file).written;
            if (folder || model == Model::Journaled)
                moment.lasting_names = moment.names.size();
        } else if (kind == "sync") {
            for (auto &[file, data] : moment.files)
                data.flushed = data.written;
            moment.lasting_names = moment.names.size();
        } else {
            throw std::runtime_error("the explorer has no model for: " + line);
        }
        moments.push_back(moment);
    }
    return moments;
}

void apply(const NameOperation &operation, std::map<std::string, std::string> &names)
{
    switch (operation.kind) {
    case NameOperation::Set:
        names[operation.name] = operation.file;
        break;
    case NameOperation::Move:
        names.erase(operation.from);
        names[operation.name] = operation.file;
        break;
    case NameOperation::Remove:
        names.erase(operation.name);
        break;
    }
}

// Every way the names may be on the disk at `moment`, as a map from name to file.
std::vector<std::map<std::string, std::string>> possible_names(const Moment &moment, Model model,
                                                               const std::map<std::string, std::string> &before)
{
    std::map<std::string, std::string> lasting = before;
    for (std::size_t at = 0; at < moment.lasting_names; ++at)
        apply(moment.names[at], lasting);
    std::vector<std::size_t> open;
    for (std::size_t at = moment.lasting_names; at < moment.names.size(); ++at)
        open.push_back(at);
    std::vector<std::map<std::string, std::string>> results;
    if (model == Model::Journaled) {
        std::map<std::string, std::string> names = lasting;
        results.push_back(names);
        for (const std::size_t at : open) {
            apply(moment.names[at], names);
            results.push_back(names);
        }
        return results;
    }
    // Any subset, in any order: every ordered selection of the open operations.
    std::vector<bool> used(open.size());
    std::function<void(const std::map<std::string, std::string> &)> extend =
        [&](const std::map<std::string, std::string> &names) {
            results.push_back(names);
            for (std::size_t at = 0; at < open.size(); ++at) {
                if (used[at])
                    continue;
                used[at] = true;
                std::map<std::string, std::string> further = names;
                apply(moment.names[open[at]], further);
                extend(further);
                used[at] = false;
            }
        };
    extend(lasting);
    return results;
}

// The bytes a file may hold: those a flush put on the disk, any part of what was written after
// them, or all of it.
std::vector<std::string> possible_bytes(const FileData &data)
{
    std::set<std::string> bytes{data.flushed, data.written};
    if (data.written.size() > data.flushed.size() && data.written.compare(0, data.flushed.size(), data.flushed) == 0)
        bytes.insert(data.written.substr(0, (data.flushed.size() + data.written.size()) / 2));
    return {bytes.begin(), bytes.end()};
}

// Every state of the disk that `moment` allows.
void possible_states(const Moment &moment, Model model, const std::map<std::string, std::string> &before,
                     std::set<DiskState> &states)
{
    for (const auto &names : possible_names(moment, model, before)) {
        std::vector<std::pair<std::string, std::string>> named(names.begin(), names.end());
        std::map<std::string, std::vector<std::string>> choices;
        for (const auto &[name, file] : named)
            choices.emplace(file, possible_bytes(moment.files.at(file)));
        // One choice of bytes for each file, shared by all its names.
        std::function<void(std::map<std::string, std::vector<std::string>>::const_iterator,
                           std::map<std::string, std::string> &)>
            choose = [&](auto next, std::map<std::string, std::string> &chosen) {
                if (next == choices.end()) {
                    DiskState state;
                    for (const auto &[name, file] : named)
                        state[name] = {file, chosen.at(file)};
                    states.insert(state);
                    return;
                }
                for (const std::string &bytes : next->second) {
                    chosen[next->first] = bytes;
                    choose(std::next(next), chosen);
                }
            };
        std::map<std::string, std::string> chosen;
        choose(choices.cbegin(), chosen);
    }
}

struct Scenario {
    const char *name;
    const std::string *active; // what Orbanex.mtl holds before the run
    std::vector<SystemCallFault> faults;
};

const Scenario SCENARIOS[] = {
    {"PlainSwitch", &WITHTEX, {}},
    {"SwitchThatKeepsALookByHardLink", &OLD_ACTIVE, {}},
    {"SwitchThatKeepsALookByCopy", &OLD_ACTIVE, {{"link", EPERM}}},
    // FAT: no hard links, no nameless files, no rename that refuses to replace.
    {"SwitchThatKeepsALookAsOnFat",
     &OLD_ACTIVE,
     {{"link", EPERM}, {"linkat", EPERM}, {"openat", EOPNOTSUPP, 2, TMPFILE_FLAG}, {"renameat2", EINVAL}}},
};

// Looks at one state of the disk after a power cut, and says what is wrong with it, or "".
std::string fault_in(const DiskState &state, const std::set<std::string> &looks, const std::string &old_active,
                     const std::string &variant, const std::set<std::string> &names_before, bool run_ended)
{
    const auto active = state.find("Orbanex.mtl");
    if (active == state.end())
        return "Orbanex.mtl is gone";
    if (active->second.bytes != old_active && active->second.bytes != variant)
        return "Orbanex.mtl holds " + std::to_string(active->second.bytes.size()) + " bytes of neither look";
    if (run_ended && active->second.bytes != variant)
        return "the switch that ended with status 0 is undone";
    std::set<std::string> kept = {WITHTEX, NOTEX, active->second.bytes};
    for (const auto &[name, entry] : state) {
        if (is_save(name) && looks.count(entry.bytes) == 0)
            return name + " holds " + std::to_string(entry.bytes.size()) + " bytes of no look";
        if (is_save(name))
            kept.insert(entry.bytes);
        else if (name != "Orbanex.mtl" && !is_staging_copy(name) && names_before.count(name) == 0)
            return name + " is left, which is neither a save nor a staging copy";
    }
    for (const std::string &look : looks) {
        if (kept.count(look) == 0)
            return "a look of " + std::to_string(look.size()) + " bytes is lost";
    }
    return "";
}

// Makes `state` real in a new model folder: names that share a file are hard links.
void make_real(const DiskState &state, const ModelFolder &folder)
{
    std::map<std::string, std::string> first_name; // of each file
    for (const auto &[name, entry] : state) {
        const auto [where, is_first] = first_name.emplace(entry.file, name);
        if (is_first)
            folder.write(name, entry.bytes);
        else
            fs::create_hard_link(folder.path() / where->second, folder.path() / name);
    }
}

std::string describe(const DiskState &state)
{
    std::string text;
    for (const auto &[name, entry] : state)
        text += " " + name + " (file " + entry.file + ", " + std::to_string(entry.bytes.size()) + " bytes)";
    return text;
}

class CrashStates : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashStates, KeepTheOldLookOrTheNewOneAndEverySave)
{
    const Scenario &scenario = GetParam();
    const ModelFolder folder;
    folder.write("Orbanex.mtl", *scenario.active);
    const ModelFolder trace_folder(false);
    const std::string trace_path = (trace_folder.path() / "trace").string();
    RunSetup setup;
    setup.arguments = {"2"};
    setup.faults = scenario.faults;
    setup.wrapper = {syscall_tracer_path(), "--record", trace_path, "--"};
    // The disk as the run finds it: every file on it, and the folder's names.
    sync();
    Moment start;
    std::map<std::string, std::string> names_before;
    for (const std::string &name : folder.entry_names()) {
        if (fs::is_directory(folder.path() / name))
            continue;
        const std::string file = file_id(folder.path() / name);
        start.files[file] = {folder.read(name), folder.read(name)};
        if (name.find('/') == std::string::npos)
            names_before[name] = file;
    }
    std::set<std::string> looks;
    for (const auto &[name, file] : names_before)
        looks.insert(start.files.at(file).written);

    const Result result = run(folder.path(), "", setup);

    ASSERT_EQ(result.exit_status, 0) << result.error;
    std::ifstream trace_file(trace_path);
    const std::string trace((std::istreambuf_iterator<char>(trace_file)), std::istreambuf_iterator<char>());
    std::set<std::string> before_names;
    for (const auto &[name, file] : names_before)
        before_names.insert(name);
    before_names.insert("Textures");
    for (const Model model : {Model::Journaled, Model::Weakest}) {
        const char *model_name = model == Model::Journaled ? "journaled" : "weakest";
        const std::vector<Moment> moments = replay(trace, start, model);
        std::set<DiskState> all_states;
        std::size_t faults = 0;
        for (std::size_t at = 0; at < moments.size(); ++at) {
            std::set<DiskState> states;
            possible_states(moments[at], model, names_before, states);
            for (const DiskState &state : states) {
                const std::string fault =
                    fault_in(state, looks, *scenario.active, NOTEX, before_names, at + 1 == moments.size());
                if (!fault.empty() && ++faults <= 5)
                    ADD_FAILURE() << model_name << " model, after call " << at << " of " << moments.size() - 1 << ": "
                                  << fault << ";" << describe(state) << "\n"
                                  << trace;
            }
            all_states.insert(states.begin(), states.end());
        }
        // The next run recovers from every state: it switches, removes the copies that were left,
        // and loses no look.
        for (const DiskState &state : all_states) {
            const ModelFolder again(false);
            again.make_folder("Textures");
            again.write("Textures/_withtex.mtl", WITHTEX);
            again.write("Textures/_notex.mtl", NOTEX);
            make_real(state, again);
            RunSetup next;
            next.arguments = {"2"};
            const Result recovered = run(again.path(), "", next);
            DiskState after;
            for (const std::string &name : again.entry_names()) {
                if (name.find('/') == std::string::npos && !fs::is_directory(again.path() / name))
                    after[name] = {name, again.read(name)};
            }
            const std::string fault = fault_in(after, looks, *scenario.active, NOTEX, before_names, true);
            const bool copies_left =
                std::any_of(after.begin(), after.end(), [](const auto &entry) { return is_staging_copy(entry.first); });
            if ((recovered.exit_status != 0 || !fault.empty() || copies_left) && ++faults <= 5)
                ADD_FAILURE() << model_name << " model: the next run did not recover from" << describe(state)
                              << ": status " << recovered.exit_status << ", " << fault
                              << (copies_left ? ", copies left" : "");
        }
        std::printf("%s, %s model: %zu moments, %zu crash states, each checked and rebuilt for the next run\n",
                    scenario.name, model_name, moments.size(), all_states.size());
    }
}

INSTANTIATE_TEST_SUITE_P(PowerCut, CrashStates, ::testing::ValuesIn(SCENARIOS), CaseName());

} // namespace
