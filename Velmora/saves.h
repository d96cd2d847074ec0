// The saves: copies of earlier looks of the active file that existed nowhere else, each a whole file
// of its own beside it, "Orbanex.mtl.bak", then "Orbanex.mtl.2.bak" and on up to
// "Orbanex.mtl.999999999.bak". What this module promises: a save is made by copying the very file
// that was judged, checked whole, flushed, and named where no name is replaced; a look is kept once,
// by its bytes; no save is ever removed or replaced; only a file of its own named so is a save,
// never a link or a folder. The switch keeps a look through it; --restore and --saves use it. It
// stands on the judging of looks and on the holder of a look, never on the switch.
#ifndef VELMORA_SAVES_H
#define VELMORA_SAVES_H

#include "look_holder.h"
#include "looks.h"

#include <cstddef>
#include <cstdint>

// Room for "Orbanex.mtl.", a number of up to nine digits, ".bak" and the terminating zero.
inline constexpr std::size_t SAVE_NAME_SIZE = sizeof FOLDERMASK + 9 + sizeof ".bak" + 1;
static_assert(SAVE_NAME_SIZE >= VARIANT_PATH_SIZE);

// Keeps the active file before it is replaced, where it is a regular file whose bytes are in neither
// variant and in no earlier save, nor in a variant or save that is the active file itself. `kept`
// receives the name of the save made, or `found` the path of the variant or the name of the save
// that holds those bytes already; either stays empty. `holder` receives that file, held. False, with
// the system's reason, where the look could not be kept.
bool keep_look(ActiveFile &active, char (&kept)[SAVE_NAME_SIZE], char (&found)[SAVE_NAME_SIZE], LookHolder &holder,
               const char *&reason);

// The number of the save that `name` names: 1 for "Orbanex.mtl.bak", 2 for "Orbanex.mtl.2.bak" and
// on; 0 when it names no save.
unsigned save_number(const char *name);

// True when `name` and `other` name one entry, as the file system compares names (on Windows, in
// any case).
bool same_file_name(const char *name, const char *other);

// A save, as --saves tells it.
struct SaveListing {
    const char *name;
    std::uint64_t size;
    std::int64_t modified; // the last-write time of the look it holds, in seconds since 1970
    // OwnDesign or StandardColours where it holds that variant's bytes today, Neither where it holds
    // neither, Unreadable where its bytes, or those of the variant `unreadable_variant` ('1' or '2'),
    // cannot be read (`reason` says why): then it may hold that variant.
    ActiveMaterial holds;
    const char *reason;
    char unreadable_variant;
};

// True when a save, as list_saves tells it, is in the working directory, or the directory cannot be
// listed: a folder that holds saves alone is a model folder all the same, so that a player who lost
// Orbanex.mtl can list them and bring one back.
bool any_save_here();

// Tells `tell` of each save in the working directory, the oldest (the lowest number) first. Only a
// file of its own is a save; a link or a folder named like one is none.
// False, before it tells of any, with the reason, where the folder cannot be read or the memory for
// the list cannot be had.
bool list_saves(void (*tell)(const SaveListing &save, void *context), void *context, const char *&unlisted);

#endif
