// Every call that a run makes on a file of the model folder (the variants included) made to fail in
// turn, with an error that call really gives, by the syscall tracer: the call is refused at its
// entry and does nothing. The Linux program's own calls are refused; for Velmora.exe, those of the
// Wine server that serves it, whose errors Wine turns into Windows errors as it does for a disk that
// fails. After each such run every look is whole in some file; a run that ends with 0 gives the
// answer of a run without the failure, which was gone around; one that ends with 1 names the
// system's own reason, once, and leaves Orbanex.mtl as its answer says; nothing is left but saves of
// looks and staging copies; and the next run in the same folder works, and removes those copies.
#ifndef VELMORA_TESTS_ERROR_EXPLORER_H
#define VELMORA_TESTS_ERROR_EXPLORER_H

#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmora_test {

struct ErrorScenario {
    const char *name;
    std::vector<std::string> arguments; // none: the dialogue
    std::string input;
    const std::string *active;
    std::map<std::string, std::string> saves;
    const std::string *brought; // what Orbanex.mtl holds once the run has switched; nullptr: it never switches
    std::vector<SystemCallFault> faults = {};
    // A look that another program renames over Orbanex.mtl as the rename over it begins (the tracer's
    // --act-before-rename-to); nullptr: none.
    const std::string *landing = nullptr;
};

inline const std::string LOOK_A = material_bytes("look A");
inline const std::string LOOK_B = material_bytes("look B");
inline const std::string LANDED = material_bytes("put in place as the rename begins");

// What a switch says where a look that another program put in place of Orbanex.mtl as it was
// replaced may be lost: where names cannot be exchanged, or its watch of the folder failed.
inline const std::string MAY_BE_LOST =
    "A newer Orbanex.mtl, which another program put in its place as it was replaced, may be lost.";

inline const ErrorScenario ERROR_SCENARIOS[] = {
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
    // One fault after another: the look that lands is exchanged out and kept, and any call from then
    // on may fail.
    {"SwitchWithALookRenamedOverAsTheRenameBegins", {"2"}, "", &OLD_ACTIVE, {}, &NOTEX, {}, &LANDED},
};

// The errors that each system call gives on Linux where a disk, a file system or another program
// fails it, by the call's number; with `further`, also those that only the Linux program tells
// apart from them.
std::vector<int> errors_of_call(long call, bool further);

// The calls that the tracer's --list-calls wrote into `list`, by their numbers, in order.
std::vector<long> listed_calls(const std::string &list);

// Fills a fresh model folder as the scenario begins.
void fill(const ModelFolder &folder, const ErrorScenario &scenario);

// Gives the saves of the scenario in the folder one date, so that runs at different minutes list
// them alike.
void date_saves(const ModelFolder &folder, const ErrorScenario &scenario);

// The bytes of every regular file below the folder.
std::multiset<std::string> looks_in(const ModelFolder &folder);

// Checks the folder and the answer after a run in which one call failed, against `clean`, the answer
// of the run without the failure, and `before`, the looks in the folder before the run. A run that
// fails names one of `reasons`, the system's own texts for that error, once; or, where `unsure` is
// given, it may say that line alone (the dialogue: last), for a failure that left it unable to tell.
// Where the scenario's look landed and the switch did not happen, Orbanex.mtl may hold that look;
// `before` then holds it too. `where` says which run it was.
void check_failed_run(const ErrorScenario &scenario, const ModelFolder &folder,
                      const std::multiset<std::string> &before, const Result &result, const Result &clean,
                      const std::vector<std::string> &reasons, const std::string &unsure, const std::string &where);

// As check_failed_run, for a run whose failed call may have been a write or a read of its console
// (`may_be_console`): such a run may also end with 217 and the report of that failure, having done
// what it did before and lost nothing; and a run a line of whose answer could not be written may end
// with 0, having done all that its answer would have said.
void check_run_with_failed_call(const ErrorScenario &scenario, const ModelFolder &folder,
                                const std::multiset<std::string> &before, const Result &result, const Result &clean,
                                const std::vector<std::string> &reasons, const std::string &unsure, bool may_be_console,
                                const std::string &where);

// Checks the folder after the next run, which must have worked.
void check_next_run(const ErrorScenario &scenario, const ModelFolder &folder, const std::multiset<std::string> &before,
                    const Result &next, const std::string &where);

// What the folder holds: each name below it, and its bytes. Two runs that leave the same state
// behave alike after it, so that the next run of a state is run once.
std::map<std::string, std::string> state_of(const ModelFolder &folder);

} // namespace velmora_test

#endif
