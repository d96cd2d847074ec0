// The names of the staging copies: the hidden, short-lived copies that a run writes beside the active
// file before it renames one over it, or to a save's name. They are never saves, which saves.h names.
// Both systems name them alike: a dot, the active file's name, a dot and sixteen hex digits, such as
// ".Orbanex.mtl.00003a1f9c2e4b70". A later run knows them by that form, and removes those that a
// killed run left.
#ifndef VELMORA_STAGING_NAME_H
#define VELMORA_STAGING_NAME_H

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t STAGING_NAME_SIZE = 256;

// Names a copy of `target` after `unique`, a number that no other run uses. False when `target`
// is too long for a name.
bool make_staging_name(char (&name)[STAGING_NAME_SIZE], const char *target, std::uint64_t unique);

// True when `name` has the form of a copy of `target`.
bool is_staging_name(const char *name, const char *target);

#endif
