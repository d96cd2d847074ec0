// The material switch: puts the chosen prepared variant from the "Textures" folder in place of
// the model's active material file. It writes nothing to the console.
#ifndef VELMORA_MATERIAL_SWITCH_H
#define VELMORA_MATERIAL_SWITCH_H

inline constexpr char WITHTEXNAME[] = "_withtex.mtl"; // choice "1": the user's own design
inline constexpr char NOTEXNAME[] = "_notex.mtl";     // choice "2": the standard colours
inline constexpr char FOLDERMASK[] = "Orbanex.mtl";   // the active material file

enum class SwitchResult { Switched, VariantMissing, CopyFailed };

struct SwitchOutcome {
    SwitchResult result;
    const char *variant; // the chosen variant's bare file name
    const char *reason;  // the system's reason, when the copy failed
};

// `choice` is '1' or '2'.
SwitchOutcome switch_material(char choice);

#endif
