// The names of the staging copies: the hidden, short-lived copies that a run writes beside the active
// file before it renames one over it, or to a save's name. They are never saves, which saves.h names.
// Both systems name them alike: a dot, the active file's name, a dot and sixteen hex digits, such as
// ".Orbanex.mtl.00003a1f9c2e4b70". A later run knows them by that form, and removes those that a
// killed run left. A copy that is written under its name, where the system has no nameless file, has
// ".part" after the digits until it is whole and on disk: it never holds a whole look.
#ifndef VELMORA_STAGING_NAME_H
#define VELMORA_STAGING_NAME_H

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t STAGING_NAME_SIZE = 256;

enum class StagingForm { None, Whole, Partial };

// Names a copy of `target` after `unique`, a number that no other run uses, in the form `form`
// (Whole or Partial). False when `target` is too long for a name.
bool make_staging_name(char (&name)[STAGING_NAME_SIZE], const char *target, std::uint64_t unique,
                       StagingForm form = StagingForm::Whole);

// The form of a copy of `target` that `name` has; None where it is no copy's name.
StagingForm staging_form(const char *name, const char *target);

#endif
