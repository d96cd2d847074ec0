// The material switch: puts the chosen prepared variant from the "Textures" folder in place of
// the model's active material file, keeping an earlier look that exists nowhere else, and tells
// which variant the active file holds. It writes nothing to the console.
#ifndef VELMORA_MATERIAL_SWITCH_H
#define VELMORA_MATERIAL_SWITCH_H

#include <cstddef>

inline constexpr char WITHTEXNAME[] = "_withtex.mtl"; // choice "1": the user's own design
inline constexpr char NOTEXNAME[] = "_notex.mtl";     // choice "2": the standard colours
inline constexpr char FOLDERMASK[] = "Orbanex.mtl";   // the active material file

enum class SwitchResult { Switched, VariantMissing, CopyFailed };

struct SwitchOutcome {
    SwitchResult result;
    const char *variant; // the chosen variant's bare file name
    const char *reason;  // the system's reason, when the copy failed
    // Where the switch kept the active file it was to replace, which held neither variant and had
    // not been kept before: "Orbanex.mtl.bak", or "Orbanex.mtl.2.bak" and on; a save stays also when
    // the switch then failed. nullptr when it kept none.
    const char *kept_as;
};

// The folder, a separator, the longer of the two names and the terminating zero.
inline constexpr std::size_t VARIANT_PATH_SIZE = sizeof "Textures" + sizeof WITHTEXNAME;

// The path of the variant for `choice`, '1' or '2', from the working directory, with the system's
// separator: "Textures\_notex.mtl" on Windows for '2'.
void variant_path(char choice, char (&path)[VARIANT_PATH_SIZE]);

// `choice` is '1' or '2'.
SwitchOutcome switch_material(char choice);

enum class ActiveMaterial { OwnDesign, StandardColours, Neither, Absent, Unreadable };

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
