#include "other_programs.h"

#include <algorithm>
#include <cstdio> // renameat2
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace velmora_test {

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string &text, const std::string &ending)
{
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool starts_with(const std::string &text, const std::string &beginning)
{
    return text.compare(0, beginning.size(), beginning) == 0;
}

// The bytes of the regular file `name` in the folder, or nothing where it is none.
bool regular_bytes(const ModelFolder &folder, const std::string &name, std::string &bytes)
{
    std::error_code failed;
    if (!fs::is_regular_file(fs::symlink_status(folder.path() / name, failed)))
        return false;
    bytes = folder.read(name);
    return true;
}

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

} // namespace

RecordedMoments moments_of(const std::string &record, const std::string &next_save)
{
    RecordedMoments moments;
    std::vector<std::string> lines;
    std::istringstream stream(record);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    moments.calls = lines.size();
    for (std::size_t at = 0; at < lines.size(); ++at) {
        std::istringstream words(lines[at]);
        std::string when, kind, first, file, second;
        words >> when >> kind >> first >> file >> second;
        if (kind == "look" && ends_with(first, "/Orbanex.mtl")) {
            if (moments.first_look == 0)
                moments.first_look = at + 1;
            moments.last_look = at + 1;
        }
        if (kind == "rename" && ends_with(second, "/Orbanex.mtl"))
            moments.rename = at + 1;
        if (kind == "rename" && ends_with(second, "/" + next_save) && moments.kept == 0)
            moments.kept = at + 1;
    }
    // The last look before the rename.
    for (std::size_t at = moments.rename; at > 0; --at) {
        std::istringstream words(lines[at - 1]);
        std::string when, kind, first;
        words >> when >> kind >> first;
        if (kind == "look" && ends_with(first, "/Orbanex.mtl")) {
            moments.last_look = at;
            break;
        }
    }
    // The call just before the last look: Velmora.exe begins its watch of the folder there (the Wine
    // server looks at the folder for it, to watch it), and a run looks at the holder there.
    moments.watch_mark = moments.last_look;
    moments.holder_check = moments.last_look;
    if (moments.last_look >= 2) {
        std::istringstream words(lines[moments.last_look - 2]);
        std::string when, kind, first, file;
        words >> when >> kind >> first >> file;
        if (kind == "look" && !ends_with(file, "/"))
            moments.holder_check = moments.last_look - 1;
        if (kind == "look" && !ends_with(first, "/") && ends_with(file, "/"))
            moments.watch_mark = moments.last_look - 1;
    }
    return moments;
}

namespace {

bool acts_on_holder(Action action)
{
    return action == Action::WriteHolder || action == Action::RemoveHolder || action == Action::LinkHolderToActive;
}

} // namespace

bool can_act(Action action, std::size_t at, const RecordedMoments &moments, const OtherProgramScenario &scenario)
{
    const bool takes_name = action == Action::TakeNameWithFile || action == Action::TakeNameWithFolder ||
                            action == Action::TakeNameWithLink;
    if (takes_name)
        return moments.kept == 0 || at < moments.kept;
    if (!acts_on_holder(action))
        return true;
    if (scenario.holder.empty() ||
        (action == Action::LinkHolderToActive && scenario.holder.find('/') == std::string::npos))
        return false;
    return scenario.holder != scenario.next_save || (moments.kept != 0 && at >= moments.kept);
}

std::string same_size_look(std::size_t size)
{
    std::string look;
    while (look.size() < size)
        look += "a look of the same size, written in place by another program\n";
    look.resize(size);
    return look;
}

std::string command_for(Action action, const OtherProgramScenario &scenario, const std::string &look,
                        const std::string &same_size)
{
    // The other program never replaces what is there: a name it wants that is taken is left alone.
    const std::string save = quoted(scenario.next_save);
    const std::string holder = quoted(scenario.holder);
    const std::string times = quoted(same_size + ".times");
    switch (action) {
    case Action::WriteInPlace:
        return "cat " + quoted(look) + " >Orbanex.mtl";
    // As tools that keep a file's times do: the size and the last-write time stay as they were.
    case Action::WriteInPlaceKeepingTimes:
        return "touch -r Orbanex.mtl " + times + " && cat " + quoted(same_size) + " >Orbanex.mtl && touch -r " + times +
               " Orbanex.mtl";
    case Action::WriteHolder:
        return "cat " + quoted(look) + " >" + holder;
    case Action::RemoveHolder:
        return "rm -f " + holder;
    case Action::LinkHolderToActive:
        return "ln -sf ../Orbanex.mtl " + holder;
    case Action::RenameOver:
        return "cat " + quoted(look) + " >Orbanex.mtl.incoming && mv -f Orbanex.mtl.incoming Orbanex.mtl";
    case Action::Remove:
        return "rm -f Orbanex.mtl";
    case Action::TakeNameWithFile:
        return "{ set -C; printf 'taken by another program\\n' >" + save + "; } 2>/dev/null || true";
    case Action::TakeNameWithFolder:
        return "mkdir " + save + " 2>/dev/null || true";
    case Action::TakeNameWithLink:
        return "ln -s Orbanex.mtl " + save + " 2>/dev/null || true";
    }
    return "";
}

std::string wrong_after(const ModelFolder &folder, const OtherProgramScenario &scenario, Action action, std::size_t at,
                        const RecordedMoments &moments, const Result &result, RenameTraits traits)
{
    const bool replaced_file_stays_open = traits.replaced_file_stays_open;
    const std::string &first = *scenario.active;
    const std::string written =
        action == Action::WriteInPlaceKeepingTimes ? same_size_look(first.size()) : WRITTEN_BY_ANOTHER_PROGRAM;
    const bool in_place = action == Action::WriteInPlace || action == Action::WriteInPlaceKeepingTimes;
    const bool writes = in_place || action == Action::RenameOver;
    const bool on_holder = acts_on_holder(action);
    const bool after_rename = at >= moments.rename;
    // The look put in place and removed at once (Wine then reports the rename as failed): no run can
    // tell that from a rename that did not happen, and the answer says that it was not done.
    const bool removed_when_placed = action == Action::Remove && at == moments.rename && result.exit_status == 1;
    const bool unseen =
        at >= moments.last_look && at < moments.rename &&
        ((action == Action::RenameOver && !traits.exchanges) || ((in_place || on_holder) && !replaced_file_stays_open));
    // The file that held the first look, changed from the last look on, where the replaced file is
    // closed: the look may be lost, but not in silence. Once the rename is made, the run cannot tell
    // whether the change came just before it or just after it, and says so too.
    // The holder is looked at just before Orbanex.mtl: what befalls it from then on shows only after
    // the rename.
    const bool said_lost = on_holder && !replaced_file_stays_open &&
                           at >= std::min(moments.watch_mark, moments.holder_check) && result.exit_status == 1 &&
                           result.error.find("The earlier Orbanex.mtl may be lost: ") == 0;
    // A file renamed over Orbanex.mtl in that moment, where names cannot be exchanged, is seen by the
    // program's watch of the folder after the rename; so is a write in place, where the replaced file
    // is closed. A look that landed there and is in no file is said. The watch begins to count with the
    // program's last look, or just before it, and may say a look that the last look kept too.
    const bool lands_unseen =
        (action == Action::RenameOver && !traits.exchanges) || (in_place && !replaced_file_stays_open);
    const bool must_say_landed = lands_unseen && at >= moments.last_look && at < moments.rename;
    const bool may_say_landed = lands_unseen && at >= moments.watch_mark && at < moments.rename;
    const std::string landed_line =
        in_place ? "A newer Orbanex.mtl, which another program wrote as it was replaced, may be lost."
                 : "A newer Orbanex.mtl, which another program put in its place as it was replaced, may be lost.";
    const bool said_landed =
        may_say_landed && result.exit_status == 1 && lines_in(result.error) == std::vector<std::string>{landed_line};
    if (!removed_when_placed && !said_lost && !said_landed && (result.exit_status != 0 || !result.error.empty()))
        return "status " + std::to_string(result.exit_status) + ", " + result.error;

    // The looks that must be whole somewhere: the saves; the first look, once the run held it open (a
    // write in place destroys it by the writer's own hand until the run has kept it); and the look
    // written, except in the moment that no program can see.
    std::map<std::string, std::string> looks; // bytes, and what they are
    for (const auto &[name, bytes] : scenario.saves) {
        if (!on_holder || name != scenario.holder)
            looks[bytes] = "the save " + name;
    }
    bool first_held = true;
    if (in_place)
        first_held = moments.kept != 0 && at >= moments.kept;
    // The holder removed or written once Orbanex.mtl is replaced: the other program destroyed the
    // look itself.
    if (on_holder)
        first_held = !after_rename;
    if (action == Action::RenameOver || action == Action::Remove)
        first_held = at >= moments.first_look;
    if (action == Action::Remove && traits.opens_then_looks_up)
        first_held = at > moments.first_look;
    if (first_held)
        looks.emplace(first, "the first look");
    if (writes && !unseen)
        looks.emplace(written, "the look written by the other program");
    if (said_lost)
        looks.erase(first);

    std::set<std::string> present;
    std::map<std::string, std::string> new_saves;
    for (const std::string &name : folder.entry_names()) {
        std::string bytes;
        const bool regular = regular_bytes(folder, name, bytes);
        if (regular)
            present.insert(bytes);
        if (is_staging_copy(name) || name == "Orbanex.mtl.incoming")
            return name + " is left";
        const bool taken_name = name == scenario.next_save &&
                                (action == Action::TakeNameWithFile || action == Action::TakeNameWithFolder ||
                                 action == Action::TakeNameWithLink) &&
                                (!regular || bytes == "taken by another program\n");
        if (taken_name || MODEL_ENTRIES.count(name) != 0 || scenario.saves.count(name) != 0)
            continue;
        if (!is_save(name) || !regular)
            return name + " is left, which is neither a save nor the other program's";
        if (bytes != first && bytes != written)
            return name + " holds " + std::to_string(bytes.size()) + " bytes of no look";
        new_saves[name] = bytes;
    }
    if (must_say_landed && !said_landed && present.count(written) == 0)
        return "a look that landed in Orbanex.mtl in the last moment is replaced in silence: status " +
               std::to_string(result.exit_status) + ", " + result.error;
    for (const auto &[bytes, what] : looks) {
        if (present.count(bytes) == 0)
            return what + " is lost";
    }
    std::set<std::string> saved;
    for (const auto &[name, bytes] : new_saves) {
        if (!saved.insert(bytes).second)
            return "a look is saved twice";
    }

    // The answer: true of the folder, and naming every save that the run made.
    std::vector<std::string> lines = lines_in(result.output);
    if (removed_when_placed)
        lines.insert(lines.begin(), scenario.first_line);
    if (lines.empty() || lines.front() + "\n" != scenario.first_line + "\n")
        return "the answer begins otherwise: " + result.output;
    std::set<std::string> named;
    for (std::size_t line = 1; line < lines.size(); ++line) {
        const std::string &text = lines[line];
        static const std::string KEPT = "Kept the earlier Orbanex.mtl as ";
        static const std::string MEANWHILE = "Kept a newer Orbanex.mtl, written during the switch, as ";
        static const std::string ALSO = "The earlier Orbanex.mtl is also in ";
        std::string bytes;
        // A holder that the other program removed or wrote after the rename held the look when the
        // answer was given.
        const auto holder_changed_since = [&](const std::string &name) {
            return on_holder && (after_rename || said_lost) && name == scenario.holder;
        };
        if (starts_with(text, KEPT)) {
            const std::string name = text.substr(KEPT.size());
            named.insert(name);
            if (holder_changed_since(name))
                continue;
            if (!regular_bytes(folder, name, bytes) || (bytes != first && bytes != written))
                return "the answer names " + name + ", which holds no earlier look";
        } else if (starts_with(text, MEANWHILE)) {
            const std::string name = text.substr(MEANWHILE.size());
            named.insert(name);
            if (!regular_bytes(folder, name, bytes) || bytes != written)
                return "the answer names " + name + ", which holds not the look written";
        } else if (starts_with(text, ALSO)) {
            const std::string name = text.substr(ALSO.size());
            if (holder_changed_since(name))
                continue;
            if (!regular_bytes(folder, name, bytes) || (bytes != first && bytes != written))
                return "the answer names " + name + ", which holds no earlier look";
        } else {
            return "the answer has the line " + text;
        }
    }
    for (const auto &[name, bytes] : new_saves) {
        if (named.count(name) == 0 && !(on_holder && name == scenario.holder))
            return "the answer does not name " + name;
    }
    std::string active;
    const bool has_active = regular_bytes(folder, "Orbanex.mtl", active);
    if (after_rename && writes)
        return has_active && active == written ? "" : "Orbanex.mtl lost the look written after the switch";
    if (after_rename && action == Action::Remove)
        return has_active ? "Orbanex.mtl is back after it was removed" : "";
    return has_active && active == *scenario.brought ? "" : "Orbanex.mtl does not hold what the answer says";
}

bool exchanges_names(const fs::path &folder)
{
    const ModelFolder probe(false, "exchange", folder);
    probe.write("first", "first");
    probe.write("second", "second");
    const std::string first = (probe.path() / "first").string();
    const std::string second = (probe.path() / "second").string();
    return renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0 &&
           probe.read("first") == "second";
}

void RunFolders::next()
{
    const auto write = [](const fs::path &path, const std::string &bytes) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << bytes;
        if (!file.flush())
            throw std::runtime_error("cannot write " + path.string());
    };
    const fs::path folder = runs_.path();
    fs::remove_all(folder);
    fs::create_directories(folder / "Textures");
    write(folder / "Textures" / "_withtex.mtl", WITHTEX);
    write(folder / "Textures" / "_notex.mtl", NOTEX);
    write(folder / "Orbanex.mtl", *scenario_->active);
    for (const auto &[name, bytes] : scenario_->saves)
        write(folder / name, bytes);
    if (scenario_->ahead_of_the_clock)
        set_modified(folder / "Orbanex.mtl", std::time(nullptr) + 86400, 0);
}

} // namespace velmora_test
