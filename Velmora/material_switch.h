// The material switch: puts the chosen prepared variant from the "Textures" folder in place of
// the model's active material file, keeping an earlier look that exists nowhere else, and tells
// which variant the active file holds. It writes nothing to the console.
#ifndef VELMORA_MATERIAL_SWITCH_H
#define VELMORA_MATERIAL_SWITCH_H

#include <cstddef>

inline constexpr char WITHTEXNAME[] = "_withtex.mtl"; // choice "1": the user's own design
inline constexpr char NOTEXNAME[] = "_notex.mtl";     // choice "2": the standard colours
inline constexpr char FOLDERMASK[] = "Orbanex.mtl";   // the active material file

// What a switch did. A restore of a save reports as a switch does, with the save in place of the
// variant; NoSave is a restore's alone.
enum class SwitchResult { Switched, AlreadyActive, VariantMissing, NoSave, CopyFailed };

struct SwitchOutcome {
    SwitchResult result;
    const char *variant; // the chosen variant's bare file name, or the save's name
    const char *reason;  // the system's reason, when the copy failed
    // Where the switch kept the active file it was to replace, which held neither variant and had
    // not been kept before: "Orbanex.mtl.bak", or "Orbanex.mtl.2.bak" and on; a save stays also when
    // the switch then failed. nullptr when it kept none.
    const char *kept_as;
    // Where the bytes of the active file it was to replace are already: a variant's path or an
    // earlier save's name. nullptr when they are nowhere else, or there was no active file.
    const char *found_in;
};

// The folder, a separator, the longer of the two names and the terminating zero.
inline constexpr std::size_t VARIANT_PATH_SIZE = sizeof "Textures" + sizeof WITHTEXNAME;

// The path of the variant for `choice`, '1' or '2', from the working directory, with the system's
// separator: "Textures\_notex.mtl" on Windows for '2'.
void variant_path(char choice, char (&path)[VARIANT_PATH_SIZE]);

// Puts the chosen variant in place of the active file; `choice` is '1' or '2'. An active file that
// holds the variant's bytes already is left as it is.
SwitchOutcome switch_material(char choice);

// Puts a copy of a save in place of the active file, as a switch puts a variant there: the save
// named `save` ("Orbanex.mtl.2.bak"), which must be a save in the working directory, or with nullptr
// the newest one, that with the highest number. The save stays.
SwitchOutcome restore_save(const char *save);

enum class ActiveMaterial { OwnDesign, StandardColours, Neither, Absent, NoModelFolder, Unreadable };

struct MaterialStatus {
    ActiveMaterial material;
    const char *reason;      // the system's reason, when a file cannot be read
    char unreadable_variant; // '1' or '2' when that variant cannot be read, 0 for the active file
};

// Tells which variant the active file holds, as the switch judges it: by its bytes, compared in
// blocks up to the first difference. Files of different sizes differ, and two names of one file are
// the same, without reading.
MaterialStatus active_material();

#endif
