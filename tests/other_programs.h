// Another program acting on the model folder at each moment of a run. A scenario is recorded once
// under the syscall tracer, which counts the run's calls on the folder, its looks at files included.
// Then, for each call k and each action, a fresh folder is switched while the tracer stops the run
// just after call k, another program acts on the folder, and the run goes on. Afterwards every look
// that Orbanex.mtl held while the run had it open, every save, and every file of the other program's
// must be whole in the folder, the answer must be true of the folder, and nothing else may be left.
//
// No program can keep a look that lands between its last look at Orbanex.mtl and its rename over it
// where the system gives no way to (a file renamed over Orbanex.mtl where names cannot be exchanged;
// on Windows, where the switch must close the file before its rename, also a write in place): the
// explorer allows such a look to be lost, at that moment alone, and only where the run says so, with
// status 1, having seen it in its watch of the folder.
#ifndef VELMORA_TESTS_OTHER_PROGRAMS_H
#define VELMORA_TESTS_OTHER_PROGRAMS_H

#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace velmora_test {

struct OtherProgramScenario {
    const char *name;
    std::vector<std::string> arguments;
    const std::string *active;                // what Orbanex.mtl holds before
    std::map<std::string, std::string> saves; // the saves before
    const std::string *brought;               // what the run puts in place
    std::string first_line;                   // what the run says first, with the line end
    std::string next_save;                    // the name under which the run keeps a look first
    unsigned held_renames = 0;                // renames over Orbanex.mtl that a hold refuses (Windows)
    std::vector<SystemCallFault> faults = {};
    // Orbanex.mtl last changed a day ahead of the clock, as in a folder copied from a machine whose
    // clock runs ahead.
    bool ahead_of_the_clock = false;
    // The file that holds the first look besides Orbanex.mtl, on which the switch counts: the variant
    // that holds it, an earlier save that holds it, or the save that the run makes (next_save), which
    // is there only once the run has named it. Empty where none does.
    std::string holder = "";
    // The model folder is on an exFAT image through FUSE: times that do not move as they do on Linux's
    // own file systems, no change time, no exchange, and a replaced file that cannot be read.
    bool on_exfat_through_fuse = false;
};

enum class Action {
    WriteInPlace,
    RenameOver,
    Remove,
    TakeNameWithFile,
    TakeNameWithFolder,
    TakeNameWithLink,
    WriteInPlaceKeepingTimes,
    WriteHolder,
    RemoveHolder,
    LinkHolderToActive,
};

struct ActionCase {
    const char *name;
    Action action;
};

inline const ActionCase ACTIONS[] = {
    {"writes Orbanex.mtl in place", Action::WriteInPlace},
    {"renames a file over Orbanex.mtl", Action::RenameOver},
    {"removes Orbanex.mtl", Action::Remove},
    {"takes the next save's name with a file", Action::TakeNameWithFile},
    {"takes the next save's name with a folder", Action::TakeNameWithFolder},
    {"takes the next save's name with a link", Action::TakeNameWithLink},
    {"writes Orbanex.mtl in place with as many bytes, and sets its times back", Action::WriteInPlaceKeepingTimes},
    {"writes a new look into the file that holds the first look besides Orbanex.mtl", Action::WriteHolder},
    {"removes the file that holds the first look besides Orbanex.mtl", Action::RemoveHolder},
    {"puts a link to Orbanex.mtl in place of the variant that holds the first look", Action::LinkHolderToActive},
};

// The look that the other program writes.
inline const std::string WRITTEN_BY_ANOTHER_PROGRAM = material_bytes("written by another program during the switch");

// The moments of a recorded run that the checks need, each the number of a recorded call (1 for the
// first; 0 where there is none).
struct RecordedMoments {
    std::size_t calls = 0;
    std::size_t first_look = 0; // the run opens Orbanex.mtl for the first time
    std::size_t last_look = 0;  // the last look at Orbanex.mtl before the rename over it
    std::size_t watch_mark = 0; // from here on, the run's watch tells what lands in Orbanex.mtl
    // The run's last look at the file that holds the first look besides Orbanex.mtl, just before its
    // last look at Orbanex.mtl; the last look where there is none.
    std::size_t holder_check = 0;
    std::size_t rename = 0; // the rename over Orbanex.mtl that puts the look in place
    std::size_t kept = 0;   // the first look is named as the next save
};
RecordedMoments moments_of(const std::string &record, const std::string &next_save);

// False where the action can change nothing: once the run has named its save, the next save's name is
// taken, and the other program leaves it alone; a holder that is not there yet, or is not a variant
// (for a link), is left alone too.
bool can_act(Action action, std::size_t at, const RecordedMoments &moments, const OtherProgramScenario &scenario);

// What the other program does, as a command for /bin/sh in the model folder. `look` is a file
// outside the folder that holds WRITTEN_BY_ANOTHER_PROGRAM; `same_size_look` one that holds a look of
// the size of the scenario's first look.
std::string command_for(Action action, const OtherProgramScenario &scenario, const std::string &look,
                        const std::string &same_size_look);

// A look of `size` bytes that no scenario holds, for a write that changes no file's size.
std::string same_size_look(std::size_t size);

// What the system lets the switch do at its rename over Orbanex.mtl.
struct RenameTraits {
    // It keeps the replaced file open through its rename (Linux), so that a write in place that lands
    // just before it is still seen.
    bool replaced_file_stays_open;
    // It exchanges the copy with whatever Orbanex.mtl is at that instant, so that a file renamed over
    // Orbanex.mtl just before is not destroyed.
    bool exchanges;
    // Wine's server opens a file for the program and then looks it up by its name: a name removed in
    // between leaves the program no file to read, as if it was removed before the open.
    bool opens_then_looks_up = false;
};

// Says what is wrong with the folder after a run in which `action` came just after call `at`, or "".
std::string wrong_after(const ModelFolder &folder, const OtherProgramScenario &scenario, Action action, std::size_t at,
                        const RecordedMoments &moments, const Result &result, RenameTraits traits);

// True when the file system of `folder` exchanges two names in one rename, for the Linux program.
bool exchanges_names(const std::filesystem::path &folder);

// The model folder of each run, made anew in the one folder that the tracer watches, in a temporary
// directory in `inside`.
class RunFolders {
  public:
    explicit RunFolders(const OtherProgramScenario &scenario,
                        const std::filesystem::path &inside = std::filesystem::temp_directory_path())
        : scenario_(&scenario), runs_(false, "model", inside)
    {
    }
    // Makes the folder anew for the next run.
    void next();
    // The runs from now on are of `scenario`, in the same folder.
    void take(const OtherProgramScenario &scenario) { scenario_ = &scenario; }
    const ModelFolder &folder() const { return runs_; }

  private:
    const OtherProgramScenario *scenario_;
    ModelFolder runs_;
};

} // namespace velmora_test

#endif
