// Where a look is: the active material file and the two prepared variants, the bytes that tell one
// look from another, and the judging of a file against the variants. A look is a file's bytes, and
// only its bytes: two files hold the same look where their bytes are the same, whatever their names,
// times or sizes say otherwise (a different size settles "different" without reading). A file is
// judged by reading it whole against each variant, in blocks, up to the first difference.
// Everything above stands on this module: the saves, the switch, the restore and the console forms.
// It may call only the platform layer.
#ifndef VELMORA_LOOKS_H
#define VELMORA_LOOKS_H

#include "look_holder.h"
#include "platform.h"

#include <cstddef>

inline constexpr char WITHTEXNAME[] = "_withtex.mtl"; // choice "1": the user's own design
inline constexpr char NOTEXNAME[] = "_notex.mtl";     // choice "2": the standard colours
inline constexpr char FOLDERMASK[] = "Orbanex.mtl";   // the active material file

// The folder, a separator, the longer of the two names and the terminating zero.
inline constexpr std::size_t VARIANT_PATH_SIZE = sizeof "Textures" + sizeof WITHTEXNAME;

// The path of the variant for `choice`, '1' or '2', from the working directory, with the system's
// separator: "Textures\_notex.mtl" on Windows for '2'.
void variant_path(char choice, char (&path)[VARIANT_PATH_SIZE]);

enum class Comparison { Same, Different, Failed };

// Compares two open files byte for byte, in blocks, up to the first difference. Files of different
// sizes need no reading. `first_failed` tells which file a failed read was of.
Comparison compare_contents(FileHandle first, const FileFacts &first_facts, FileHandle second,
                            const FileFacts &second_facts, bool &first_failed, const char *&reason);

enum class ActiveMaterial { OwnDesign, StandardColours, Neither, Absent, Unreadable, NotAFile };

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

// `name`, or nullptr where it is empty.
const char *name_or_null(const char *name);

// `what` followed by `reason`, for the line that reports a failed switch; it lasts until the next
// call.
const char *reason_with(const char *what, const char *reason);

#endif
