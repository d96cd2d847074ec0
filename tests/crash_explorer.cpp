#include "crash_explorer.h"

#include "velmora_runner.h"

#include <algorithm>
#include <cstdio> // RENAME_EXCHANGE
#include <fcntl.h>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace velmora_test {

namespace fs = std::filesystem;

namespace {

// A change to the folder's names: `name` set to `file`, `from` moved to `name`, `name` removed, or
// `from` (naming `file`) and `name` (naming `other`) exchanged.
struct NameOperation {
    enum Kind { Set, Move, Remove, Exchange } kind;
    std::string name;
    std::string from;
    std::string file;
    std::string other;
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
    std::set<std::string> others; // looks that another program put in the folder by then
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

// The name in the model folder that a recorded whole path stands for, or "" for a path elsewhere.
std::string folder_name(const std::string &recorded, const DiskBefore &before)
{
    const fs::path path(recorded);
    return path.parent_path() == before.folder ? path.filename().string() : "";
}

// Replays the recorded calls from the disk as the run found it, and gives what the disk may hold
// after each of them: moments[k] is the moment after the first k calls that touched the folder.
// Calls on other files (a Wine server's own) are left out.
std::vector<Moment> replay(const std::string &record, const DiskBefore &before, FileSystemModel model)
{
    Moment start;
    for (const auto &[file, bytes] : before.files) {
        const auto unflushed = before.unflushed.find(file);
        start.files[file] = {bytes, unflushed == before.unflushed.end() ? bytes : unflushed->second};
    }
    for (const auto &[name, file] : before.unflushed_names)
        start.names.push_back({NameOperation::Set, name, "", file, ""});
    std::vector<Moment> moments{start};
    std::map<std::pair<std::string, std::string>, std::size_t> copied; // bytes copied so far, from and to
    Moment acting; // what another program has done so far, until it ends
    // A file created where a removed one was may have its number: it is another file all the same,
    // and the removed one's name may still be on the disk, with that one's bytes.
    std::map<std::string, std::string> renumbered;
    const auto key = [&](const std::string &file) {
        const auto found = renumbered.find(file);
        return found == renumbered.end() ? file : found->second;
    };
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        Moment moment = moments.back();
        std::istringstream words(line);
        std::string when, kind;
        words >> when >> kind;
        const auto known = [&](const std::string &file) { return moment.files.count(file) != 0; };
        if (kind == "create") {
            std::string recorded, file;
            words >> recorded >> file;
            const std::string name = recorded == "-" ? "-" : folder_name(recorded, before);
            if (name.empty())
                continue;
            if (known(key(file)))
                renumbered[file] = key(file) + "'";
            file = key(file);
            moment.files[file] = {};
            if (name != "-")
                moment.names.push_back({NameOperation::Set, name, "", file, ""});
        } else if (kind == "open") {
            // Opening a file that is there changes nothing by itself, unless it empties the file.
            std::string recorded, file, flags;
            words >> recorded >> file >> flags;
            if (folder_name(recorded, before).empty() || (std::stol(flags, nullptr, 16) & O_TRUNC) == 0)
                continue;
            throw std::runtime_error("the explorer has no model for emptying a file: " + line);
        } else if (kind == "data") {
            std::string from, to;
            std::size_t count = 0;
            words >> from >> to >> count;
            from = key(from);
            to = key(to);
            if (!known(to))
                continue;
            std::size_t &offset = copied[{from, to}];
            moment.files.at(to).written += moment.files.at(from).written.substr(offset, count);
            offset += count;
        } else if (kind == "write") {
            std::string file, hex;
            std::size_t offset = 0;
            words >> file >> offset >> hex;
            file = key(file);
            if (!known(file))
                continue;
            std::string &written = moment.files.at(file).written;
            const std::string bytes = unhex(hex);
            written.resize(std::max(written.size(), offset + bytes.size()));
            written.replace(offset, bytes.size(), bytes);
        } else if (kind == "truncate") {
            std::string file;
            std::size_t size = 0;
            words >> file >> size;
            file = key(file);
            if (!known(file))
                continue;
            moment.files.at(file).written.resize(size);
        } else if (kind == "link") {
            std::string recorded, file;
            words >> recorded >> file;
            file = key(file);
            const std::string name = folder_name(recorded, before);
            if (name.empty())
                continue;
            moment.names.push_back({NameOperation::Set, name, "", file, ""});
        } else if (kind == "rename") {
            std::string from, file, to, other, flags;
            words >> from >> file >> to >> other >> flags;
            file = key(file);
            other = key(other);
            const std::string old_name = folder_name(from, before);
            const std::string new_name = folder_name(to, before);
            if (old_name.empty() && new_name.empty())
                continue;
            if (old_name.empty() || new_name.empty())
                throw std::runtime_error("the explorer has no model for a rename into or out of the folder: " + line);
            if ((std::stoul(flags, nullptr, 16) & RENAME_EXCHANGE) != 0)
                moment.names.push_back({NameOperation::Exchange, new_name, old_name, file, other});
            else
                moment.names.push_back({NameOperation::Move, new_name, old_name, file, ""});
        } else if (kind == "unlink") {
            std::string recorded;
            words >> recorded;
            const std::string name = folder_name(recorded, before);
            if (name.empty())
                continue;
            moment.names.push_back({NameOperation::Remove, name, "", "", ""});
        } else if (kind == "flush") {
            std::string file;
            words >> file;
            file = key(file);
            const bool folder = file == before.folder_file + "/";
            if (!folder && !known(file))
                continue;
            if (!folder)
                moment.files.at(file).flushed = moment.files.at(file).written;
            if (folder || model == FileSystemModel::Journaled)
                moment.lasting_names = moment.names.size();
        } else if (kind == "other" || kind == "other-unlink") {
            // Another program's action, which is on the disk only as a whole, once it ends.
            std::string recorded, file, hex;
            words >> recorded >> file >> hex;
            file = key(file);
            const std::string name = folder_name(recorded, before);
            if (kind == "other-unlink") {
                acting.names.push_back({NameOperation::Remove, name, "", "", ""});
                continue;
            }
            acting.files[file] = {unhex(hex), unhex(hex)};
            acting.names.push_back({NameOperation::Set, name, "", file, ""});
            acting.others.insert(unhex(hex));
            continue;
        } else if (kind == "other-flushed") {
            moment.names.insert(moment.names.end(), acting.names.begin(), acting.names.end());
            for (const auto &[file, data] : acting.files)
                moment.files[file] = data;
            moment.others.insert(acting.others.begin(), acting.others.end());
            moment.lasting_names = moment.names.size();
            acting = {};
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
    case NameOperation::Exchange:
        names[operation.from] = operation.other;
        names[operation.name] = operation.file;
        break;
    }
}

// Every way the names may be on the disk at `moment`, as a map from name to file.
std::vector<std::map<std::string, std::string>> possible_names(const Moment &moment, FileSystemModel model,
                                                               const std::map<std::string, std::string> &before)
{
    std::map<std::string, std::string> lasting = before;
    for (std::size_t at = 0; at < moment.lasting_names; ++at)
        apply(moment.names[at], lasting);
    std::vector<std::size_t> open;
    for (std::size_t at = moment.lasting_names; at < moment.names.size(); ++at)
        open.push_back(at);
    std::vector<std::map<std::string, std::string>> results;
    if (model == FileSystemModel::Journaled) {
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
void possible_states(const Moment &moment, FileSystemModel model, const std::map<std::string, std::string> &before,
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

// Looks at one state of the disk after a power cut, and says what is wrong with it, or "". Before the
// run ends, Orbanex.mtl may also hold what the disk held of it before the run, where its last bytes
// were not flushed: they were the player's to lose.
std::string fault_in(const DiskState &state, const DiskBefore &before, const std::string &variant, bool run_ended,
                     const std::set<std::string> &others)
{
    const auto old_active = before.names.find("Orbanex.mtl");
    std::set<std::string> old_bytes;
    if (old_active != before.names.end()) {
        old_bytes.insert(before.files.at(old_active->second));
        const auto unflushed = before.unflushed.find(old_active->second);
        if (unflushed != before.unflushed.end())
            old_bytes.insert(unflushed->second);
    }
    const auto renamed = before.unflushed_names.find("Orbanex.mtl");
    if (renamed != before.unflushed_names.end())
        old_bytes.insert(before.files.at(renamed->second));
    // Every look in the folder, which a staging copy left by a killed run is not, and every look that
    // another program put there.
    std::set<std::string> looks = others;
    old_bytes.insert(others.begin(), others.end());
    for (const auto &[name, file] : before.names) {
        if (!is_staging_copy(name))
            looks.insert(before.files.at(file));
    }
    const auto active = state.find("Orbanex.mtl");
    if (active == state.end())
        return old_active == before.names.end() && !run_ended ? "" : "Orbanex.mtl is gone";
    if (old_bytes.count(active->second.bytes) == 0 && active->second.bytes != variant)
        return "Orbanex.mtl holds " + std::to_string(active->second.bytes.size()) + " bytes of neither look";
    if (run_ended && active->second.bytes != variant)
        return "the switch that ended with status 0 is undone";
    std::set<std::string> kept = {WITHTEX, NOTEX, active->second.bytes};
    for (const auto &[name, entry] : state) {
        if (is_save(name) && looks.count(entry.bytes) == 0)
            return name + " holds " + std::to_string(entry.bytes.size()) + " bytes of no look";
        if (is_save(name))
            kept.insert(entry.bytes);
        else if (name != "Orbanex.mtl" && !is_staging_copy(name) && before.names.count(name) == 0)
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

} // namespace

const char *model_name(FileSystemModel model)
{
    return model == FileSystemModel::Journaled ? "journaled" : "weakest";
}

DiskBefore read_disk(const ModelFolder &folder)
{
    sync();
    DiskBefore before;
    before.folder = fs::canonical(folder.path());
    before.folder_file = file_id(folder.path());
    for (const std::string &name : folder.entry_names()) {
        if (fs::is_directory(folder.path() / name))
            continue;
        const std::string file = file_id(folder.path() / name);
        before.files[file] = folder.read(name);
        if (name.find('/') == std::string::npos)
            before.names[name] = file;
    }
    return before;
}

void leave_unflushed(DiskBefore &before, const ModelFolder &folder, const std::string &name, const std::string &on_disk)
{
    before.unflushed[file_id(folder.path() / name)] = on_disk;
}

void leave_rename_unflushed(DiskBefore &before, const ModelFolder &folder, const std::string &name,
                            const std::string &earlier)
{
    const std::string earlier_file = "earlier:" + name;
    before.files[earlier_file] = earlier;
    before.unflushed_names[name] = file_id(folder.path() / name);
    before.names[name] = earlier_file;
}

std::string merge_records(const std::vector<std::string> &records)
{
    std::vector<std::pair<long long, std::string>> lines;
    for (const std::string &record : records) {
        std::istringstream stream(record);
        for (std::string line; std::getline(stream, line);)
            lines.emplace_back(std::stoll(line), line);
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto &first, const auto &second) { return first.first < second.first; });
    std::string merged;
    for (const auto &[when, line] : lines)
        merged += line + "\n";
    return merged;
}

Exploration explore(const std::string &record, const DiskBefore &before, FileSystemModel model,
                    const std::vector<std::string> &arguments, const std::string &brought)
{
    const std::string &variant = brought;
    const std::vector<Moment> moments = replay(record, before, model);
    Exploration exploration;
    exploration.moments = moments.size();
    // Each distinct state, with the looks that other programs had written by the first moment it may
    // be found at: what the next run must keep of it.
    std::map<DiskState, std::set<std::string>> distinct;
    for (std::size_t at = 0; at < moments.size(); ++at) {
        std::set<DiskState> states;
        possible_states(moments[at], model, before.names, states);
        exploration.states += states.size();
        for (const DiskState &state : states) {
            const std::string fault = fault_in(state, before, variant, at + 1 == moments.size(), moments[at].others);
            if (!fault.empty())
                exploration.faults.push_back(std::string(model_name(model)) + " model, after call " +
                                             std::to_string(at) + " of " + std::to_string(moments.size() - 1) + ": " +
                                             fault + ";" + describe(state));
        }
        for (const DiskState &state : states)
            distinct.emplace(state, moments[at].others);
    }
    exploration.distinct = distinct.size();
    for (const auto &[state, others] : distinct) {
        const ModelFolder again(false);
        again.make_folder("Textures");
        again.write("Textures/_withtex.mtl", WITHTEX);
        again.write("Textures/_notex.mtl", NOTEX);
        make_real(state, again);
        RunSetup next;
        next.arguments = arguments;
        const Result recovered = run(again.path(), "", next);
        DiskState after;
        for (const std::string &name : again.entry_names()) {
            if (name.find('/') == std::string::npos && !fs::is_directory(again.path() / name))
                after[name] = {name, again.read(name)};
        }
        std::string fault = fault_in(after, before, variant, true, others);
        if (std::any_of(after.begin(), after.end(), [](const auto &entry) { return is_staging_copy(entry.first); }))
            fault += " a staging copy is left";
        if (recovered.exit_status != 0 || !fault.empty())
            exploration.faults.push_back(std::string(model_name(model)) + " model: the next run did not recover from" +
                                         describe(state) + ": status " + std::to_string(recovered.exit_status) + ", " +
                                         fault);
    }
    return exploration;
}

} // namespace velmora_test
