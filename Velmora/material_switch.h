// The material switch: puts the chosen prepared variant from the "Textures" folder, or a save, in
// place of the model's active material file, keeping an earlier look that exists nowhere else (the
// saves module keeps it), and tells which variant a file holds. It writes nothing to the console.
#ifndef VELMORA_MATERIAL_SWITCH_H
#define VELMORA_MATERIAL_SWITCH_H

#include "look_holder.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>

inline constexpr char WITHTEXNAME[] = "_withtex.mtl"; // choice "1": the user's own design
inline constexpr char NOTEXNAME[] = "_notex.mtl";     // choice "2": the standard colours
inline constexpr char FOLDERMASK[] = "Orbanex.mtl";   // the active material file

// What a switch did. A restore of a save reports as a switch does, with the save in place of the
// variant; the results from NoSave on are a restore's alone.
enum class SwitchResult { Switched, AlreadyActive, VariantMissing, CopyFailed, NoSave, NotASave, NotInFolder, Refused };

struct SwitchOutcome {
    SwitchResult result;
    const char *variant; // the chosen variant's bare file name, or the save's name
    // CopyFailed: the system's reason; Refused: why the save cannot be brought back, such as "it is
    // a link, not a file of its own"; Switched: nullptr, or why a look that another program wrote into
    // the active file just as it was replaced could not be kept.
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
};

// More looks than another program can write while a switch waits for it (a few seconds of pauses,
// each twice the last).
inline constexpr std::size_t MOST_LOOKS_KEPT_MEANWHILE = 32;

// The folder, a separator, the longer of the two names and the terminating zero.
inline constexpr std::size_t VARIANT_PATH_SIZE = sizeof "Textures" + sizeof WITHTEXNAME;

// The path of the variant for `choice`, '1' or '2', from the working directory, with the system's
// separator: "Textures\_notex.mtl" on Windows for '2'.
void variant_path(char choice, char (&path)[VARIANT_PATH_SIZE]);

// Puts the chosen variant in place of the active file; `choice` is '1' or '2'. An active file that
// holds the variant's bytes already is left as it is.
SwitchOutcome switch_material(char choice);

enum class ActiveMaterial { OwnDesign, StandardColours, Neither, Absent, NoModelFolder, Unreadable, NotAFile };

struct MaterialStatus {
    ActiveMaterial material;
    // Unreadable: the system's reason; NotAFile: what the active file is instead, such as "a folder".
    const char *reason;
    char unreadable_variant; // '1' or '2' when that variant cannot be read, 0 for the active file
};

// Tells which variant the active file holds, as the switch judges it: by its bytes, compared in
// blocks up to the first difference. Files of different sizes differ without reading.
MaterialStatus active_material();

// True where the working directory holds the active file or the "Textures" folder.
bool is_model_folder();

// Tells which variant the open file holds, by its bytes, as the switch judges the active file.
MaterialStatus judge_file(FileHandle file, const FileFacts &facts);

// The variants, '1' first, open for judging many files: each where the switch would find and copy it,
// a regular file; `reason` says why one that is there could not be opened.
struct OpenVariants {
    OpenResult opened[2];
    FileHandle file[2];
    FileFacts facts[2];
    const char *reason[2];
    FileHold hold[2]; // held only where open_variants was asked to hold them
};
void open_variants(OpenVariants &variants, bool held = false);
void close_variants(OpenVariants &variants);
MaterialStatus judge_against(const OpenVariants &variants, FileHandle file, const FileFacts &facts);

// The active file, open for reading unless it is absent, a link or no file. The bytes it is judged
// by are the bytes a save keeps: another program that renames a file over it meanwhile changes
// neither.
struct ActiveFile {
    OpenResult opened;
    FileHandle file;
    FileFacts facts;
    bool open = false; // `file` is open, as it is from the opening until the switch closes it
    FileHold hold;     // against writing, from before its bytes were judged
};

static_assert(HOLDER_PATH_SIZE >= VARIANT_PATH_SIZE);

// True when `file` holds the bytes of the active file. What cannot be read does not.
bool same_bytes(FileHandle file, const FileFacts &facts, const ActiveFile &active);

// Puts a copy of `source`, an open regular file, in place of the active file, keeping the look that
// the active file held where it exists nowhere else. `name` is what the outcome calls the source.
SwitchOutcome replace_active(FileHandle source, const FileFacts &source_facts, const char *name);

// The outcome of a switch that kept and found no look.
SwitchOutcome outcome_of(SwitchResult result, const char *name, const char *reason = nullptr);

// `name`, or nullptr where it is empty.
const char *name_or_null(const char *name);

// `what` followed by `reason`, for the line that reports a failed switch; it lasts until the next
// call.
const char *reason_with(const char *what, const char *reason);

#endif
