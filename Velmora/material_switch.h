// The material switch: puts the chosen prepared variant from the "Textures" folder, or a save, in
// place of the model's active material file, keeping an earlier look that exists nowhere else (the
// saves module keeps it), and looking again, last, at every file it counts on. It stands on the
// saves and on the judging of looks, and writes nothing to the console.
#ifndef VELMORA_MATERIAL_SWITCH_H
#define VELMORA_MATERIAL_SWITCH_H

#include "looks.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>

// What a switch did. A restore of a save reports as a switch does, with the save in place of the
// variant; the results from NoSave on are a restore's alone.
enum class SwitchResult { Switched, AlreadyActive, VariantMissing, CopyFailed, NoSave, NotASave, NotInFolder, Refused };

struct SwitchOutcome {
    SwitchResult result;
    const char *variant; // the chosen variant's bare file name, or the save's name
    // CopyFailed: the system's reason; Refused: why the save cannot be brought back, such as "it is
    // a link, not a file of its own"; Switched: nullptr, or why a look that another program wrote into
    // the active file just as it was replaced could not be kept; NoSave: nullptr, or why the folder
    // could not be read to find one.
    const char *reason;
    // Where the switch kept the active file it was to replace, which held neither variant and had
    // not been kept before: "Orbanex.mtl.bak", or "Orbanex.mtl.2.bak" and on; a save stays also when
    // the switch then failed. nullptr when it kept none.
    const char *kept_as;
    // Where the bytes of the active file it was to replace are already: a variant's path or an
    // earlier save's name. nullptr when they are nowhere else, or there was no active file.
    const char *found_in;
    // The saves of looks that another program wrote into the active file while the switch ran, in the
    // order in which they were kept, each before it was replaced.
    const char *const *kept_meanwhile;
    std::size_t kept_meanwhile_count;
    // A restore of the newest save: a newer save that it passed over, and why; nullptr when none.
    const char *passed_over;
    const char *passed_reason;
    // The saves of looks that switches cut short had left under a staging name, found nowhere else.
    const char *const *kept_left_behind = nullptr;
    std::size_t kept_left_behind_count = 0;
};

// More looks than another program can write while a switch waits for it (a few seconds of pauses,
// each twice the last).
inline constexpr std::size_t MOST_LOOKS_KEPT_MEANWHILE = 32;

// More looks than killed switches leave between two runs; those past it are kept by a later run.
inline constexpr std::size_t MOST_LOOKS_LEFT_BEHIND = 8;

// Puts the chosen variant in place of the active file; `choice` is '1' or '2'. An active file that
// holds the variant's bytes already is left as it is.
SwitchOutcome switch_material(char choice);

// Puts a copy of `source`, an open regular file, in place of the active file, keeping the look that
// the active file held where it exists nowhere else. `name` is what the outcome calls the source.
SwitchOutcome replace_active(FileHandle source, const FileFacts &source_facts, const char *name);

// The outcome of a switch that kept and found no look.
SwitchOutcome outcome_of(SwitchResult result, const char *name, const char *reason = nullptr);

#endif
