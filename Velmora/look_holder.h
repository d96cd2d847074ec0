// The file that holds the active file's look besides it, for as long as a switch counts on that. It
// stands on the platform layer alone; the judging of looks, the saves and the switch use it.
#ifndef VELMORA_LOOK_HOLDER_H
#define VELMORA_LOOK_HOLDER_H

#include "platform.h"

#include <cstddef>

// Where the look of the active file is held besides it, for as long as the switch counts on that: the
// variant or the earlier save that holds its bytes, or the save made of it, open and held (see
// FileHold) from the judging of its bytes on. A file is no second copy of itself: the active file
// under another name (a link, or another name for the same file) holds nothing besides it.
inline constexpr std::size_t HOLDER_PATH_SIZE = 32;
inline constexpr std::size_t HOLDER_REASON_SIZE = 256;
struct LookHolder {
    bool open = false; // `file` is open; a holder that cannot be kept open is looked at by its path alone
    FileHandle file{};
    FileFacts facts{}; // as it was taken
    // Why its facts could not be read as it was taken, where they could not: no sign of it can then
    // tell that it is unchanged, nor that another program changed it.
    char unknown_because[HOLDER_REASON_SIZE] = "";
    FileHold hold;
    bool follow_links = false;        // a variant is looked at as the switch would copy it, a save never through a link
    char path[HOLDER_PATH_SIZE] = ""; // empty where no file holds the look besides the active file
};

// Makes the open `file` at `path` the holder of the look, letting the earlier one go.
void take_holder(LookHolder &holder, FileHandle file, const FileHold &hold, const char *path, bool follow_links);

// Lets the holder go: the switch no longer counts on it.
void let_go(LookHolder &holder);

#endif
