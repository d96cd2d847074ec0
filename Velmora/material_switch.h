// The material switch: puts the chosen prepared variant from the "Textures" folder in place of
// the model's active material file, keeping an earlier look that exists nowhere else, and tells
// which variant the active file holds. It writes nothing to the console.
#ifndef VELMORA_MATERIAL_SWITCH_H
#define VELMORA_MATERIAL_SWITCH_H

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

// Puts a copy of a save in place of the active file, as a switch puts a variant there: the save
// named `save` ("Orbanex.mtl.2.bak", also with "./" in front), which must be a file of its own in the
// working directory, or with nullptr the newest one that can be brought back, that with the highest
// number. The save stays.
SwitchOutcome restore_save(const char *save);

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

// A save, as --saves tells it.
struct SaveListing {
    const char *name;
    std::uint64_t size;
    std::int64_t modified; // the last-write time of the look it holds, in seconds since 1970
    // OwnDesign or StandardColours where it holds that variant's bytes today, Neither where it holds
    // neither, Unreadable where its bytes cannot be read (`reason` says why).
    ActiveMaterial holds;
    const char *reason;
};

// Tells `tell` of each save in the working directory, the oldest (the lowest number) first. Only a
// file of its own is a save; a link or a folder named like one is none.
void list_saves(void (*tell)(const SaveListing &save, void *context), void *context);

#endif
