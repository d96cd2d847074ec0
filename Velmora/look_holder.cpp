/*
 * Moves a holder from one file to the next: it owns the handle it is given, and closes the earlier
 * one first.
 */
#include "look_holder.h"

#include "platform.h"

#include <cstring>

void take_holder(LookHolder &holder, FileHandle file, const FileHold &hold, const char *path, bool follow_links)
{
    let_go(holder);
    holder.open = true;
    holder.file = file;
    holder.hold = hold;
    const char *reason = nullptr;
    holder.unknown_because[0] = '\0';
    if (!facts_of_open_file(file, holder.facts, reason)) {
        holder.facts = {}; // no sign then matches: a later look at it says so, with this reason
        std::strncpy(holder.unknown_because, reason, sizeof holder.unknown_because - 1);
        // strncpy writes no null when the reason has 255 characters or more.
        holder.unknown_because[sizeof holder.unknown_because - 1] = '\0';
    }
    holder.follow_links = follow_links;
    // `path` has at most 31 characters and is not holder.path itself, which let_go has emptied.
    std::memcpy(holder.path, path, std::strlen(path) + 1);
}

void let_go(LookHolder &holder)
{
    release_hold(holder.hold);
    if (holder.open)
        close_file(holder.file);
    // A repeated call then does not close the handle twice.
    holder.open = false;
    holder.path[0] = '\0';
}
