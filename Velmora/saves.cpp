#include "saves.h"

#include "look_holder.h"
#include "looks.h"
#include "platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

static constexpr char SAVEENDING[] = ".bak";
static constexpr unsigned LARGEST_SAVE_NUMBER = 999999999;
// How many names a save tries beyond the last one the folder showed, which other programs may take
// in the meantime.
static constexpr unsigned SAVE_ATTEMPTS = 100;
// How often a look is judged again where another program writes it while it is being kept.
static constexpr unsigned KEEP_ATTEMPTS = 10;
static_assert(SAVE_NAME_SIZE == sizeof FOLDERMASK + 9 + sizeof SAVEENDING + 1);
static_assert(SAVE_NAME_SIZE <= HOLDER_PATH_SIZE);

static bool same_name_letter(char name_letter, char expected)
{
    if (FILE_NAMES_IGNORE_CASE && name_letter >= 'A' && name_letter <= 'Z')
        name_letter = static_cast<char>(name_letter - 'A' + 'a');
    if (FILE_NAMES_IGNORE_CASE && expected >= 'A' && expected <= 'Z')
        expected = static_cast<char>(expected - 'A' + 'a');
    return name_letter == expected;
}

// True when `name` begins with `expected`, as the file system compares names; `name` then moves
// past it.
static bool skip_text(const char *&name, const char *expected)
{
    const char *rest = name;
    for (; *expected != '\0'; ++rest, ++expected) {
        if (!same_name_letter(*rest, *expected))
            return false;
    }
    name = rest;
    return true;
}

bool same_file_name(const char *name, const char *other)
{
    return skip_text(name, other) && *name == '\0';
}

unsigned save_number(const char *name)
{
    if (!skip_text(name, FOLDERMASK))
        return 0;
    if (skip_text(name, SAVEENDING))
        return *name == '\0' ? 1 : 0;
    if (*name++ != '.' || *name < '1' || *name > '9')
        return 0;
    unsigned number = 0;
    for (int digits = 0; *name >= '0' && *name <= '9'; ++name, ++digits) {
        if (digits == 9)
            return 0;
        number = number * 10 + static_cast<unsigned>(*name - '0');
    }
    return number >= 2 && skip_text(name, SAVEENDING) && *name == '\0' ? number : 0;
}

static void make_save_name(unsigned number, char (&name)[SAVE_NAME_SIZE])
{
    char digits[10];
    std::size_t count = 0;
    for (unsigned rest = number; rest > 0 && number > 1; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    char *next = name;
    std::memcpy(next, FOLDERMASK, sizeof FOLDERMASK - 1);
    next += sizeof FOLDERMASK - 1;
    if (count > 0)
        *next++ = '.';
    while (count > 0)
        *next++ = digits[--count];
    std::memcpy(next, SAVEENDING, sizeof SAVEENDING);
}

// True when the file `name` holds the bytes of the active file, and is not the active file itself; it
// then holds the look, held from before its bytes were read. Only a file of its own counts, never a
// link named like a save.
static bool holds_active(const char *name, const ActiveFile &active, LookHolder &holder)
{
    FileHandle save{};
    FileFacts facts{};
    FileHold hold;
    const char *reason = nullptr;
    if (open_held_file(name, false, save, facts, hold, reason) != OpenResult::Opened)
        return false;
    if (!may_be_same_file(save, active.file) && same_bytes(save, facts, active)) {
        take_holder(holder, save, hold, name, false);
        return true;
    }
    release_hold(hold);
    close_file(save);
    return false;
}

struct SaveSearch {
    const ActiveFile *active;
    unsigned highest;   // the highest save number in the folder
    char *found;        // receives the name of a save that holds the active file's bytes
    LookHolder *holder; // and that save, held
};

static void look_at_save(const char *name, void *context)
{
    SaveSearch &search = *static_cast<SaveSearch *>(context);
    const unsigned number = save_number(name);
    if (number == 0)
        return;
    if (number > search.highest)
        search.highest = number;
    if (search.found[0] == '\0' && holds_active(name, *search.active, *search.holder))
        std::memcpy(search.found, name, std::strlen(name) + 1);
}

// Tells whether the save's copy holds the bytes of the active file as they were judged: another
// program may have written the active file in place while it was copied, and left a copy of neither
// look. Only the watch on the active file, or the bytes, tell. Failed, with the system's reason,
// where either cannot be read: that tells nothing of another program.
static Comparison copy_is_whole(const StagedCopy &save, const ActiveFile &active, const char *&reason)
{
    if (hold_stands(active.hold, active.file, nullptr))
        return Comparison::Same;
    FileHandle copy{};
    FileFacts copied{};
    if (!open_copy_for_reading(save, copy, copied, reason))
        return Comparison::Failed;
    bool active_failed = false;
    const Comparison whole = compare_contents(active.file, active.facts, copy, copied, active_failed, reason);
    close_file(copy);
    return whole;
}

// The save made holds the look from now on, held from before it had a name. Where it cannot be kept
// open, its bytes are compared again by its name.
static void hold_named_save(StagedCopy &save, FileHold &hold, const char *name, LookHolder &holder)
{
    FileHandle file{};
    const char *reason = nullptr;
    if (keep_copy_open(save, hold, file, reason)) {
        take_holder(holder, file, hold, name, false);
        return;
    }
    release_hold(hold);
    let_go(holder);
    std::memcpy(holder.path, name, std::strlen(name) + 1);
}

enum class Kept { Yes, Failed, Changed };

// Keeps a complete copy of the active file, made from the very file that was judged, under the save
// name after the highest in the folder, as numbered backups do, unless a save already holds its
// bytes. No save replaces another. Past the largest number, the lowest free one is taken. A name that
// the folder listing did not show (another program took it meanwhile, or the folder could not be
// listed) may hold these very bytes. Changed: another program wrote the active file while it was
// copied, or removed the copy as it was named, and no save was made. `holder` receives the save that holds the look,
// held from before its bytes were judged, or the save made, held from before it had a name.
static Kept keep_active(const ActiveFile &active, char (&kept)[SAVE_NAME_SIZE], char (&found)[SAVE_NAME_SIZE],
                        LookHolder &holder, const char *&reason)
{
    SaveSearch search{&active, 0, found, &holder};
    (void)visit_folder(look_at_save, &search); // a save the listing missed only makes one more
    if (found[0] != '\0')
        return Kept::Yes;
    StagedCopy save;
    FileHold hold;
    bool saved = stage_copy(active.file, FOLDERMASK, save, reason);
    if (saved)
        hold_staged_copy(save, hold);
    saved = saved && name_staged_copy(save, active.file, FOLDERMASK, reason);
    const Comparison whole = saved ? copy_is_whole(save, active, reason) : Comparison::Failed;
    if (whole != Comparison::Same) {
        release_hold(hold);
        discard_copy(save);
        return whole == Comparison::Different ? Kept::Changed : Kept::Failed;
    }
    unsigned number = search.highest < LARGEST_SAVE_NUMBER ? search.highest + 1 : 1;
    Patience patience;
    bool lost = false;
    for (unsigned taken_meanwhile = 0; saved && !lost && kept[0] == '\0' && found[0] == '\0';) {
        if (number > LARGEST_SAVE_NUMBER || taken_meanwhile == SAVE_ATTEMPTS) {
            reason = "No free name for a save";
            saved = false;
            break;
        }
        char name[SAVE_NAME_SIZE];
        make_save_name(number, name);
        const Naming naming = entry_exists(name) ? Naming::Taken : name_copy(save, name, reason);
        if (naming == Naming::Named) {
            std::memcpy(kept, name, sizeof name);
            hold_named_save(save, hold, name, holder);
        } else if (naming == Naming::Held)
            saved = wait_for_other_programs(patience);
        else if (naming == Naming::Failed && copy_name_gone(save))
            lost = true; // another program removed the copy as it was named (Wine then reports a failure)
        else if (naming == Naming::Failed)
            saved = false;
        else if (holds_active(name, active, holder))
            std::memcpy(found, name, sizeof name);
        else if (number > search.highest)
            ++taken_meanwhile;
        if (naming != Naming::Held)
            ++number;
    }
    if (kept[0] == '\0')
        release_hold(hold);
    discard_copy(save);
    if (lost)
        return Kept::Changed;
    return saved ? Kept::Yes : Kept::Failed;
}

// True when a variant that is not the active file itself holds its bytes: `found` receives its path,
// and `holder` the variant, held from before its bytes were read.
static bool found_in_variant(const ActiveFile &active, char (&found)[SAVE_NAME_SIZE], LookHolder &holder)
{
    OpenVariants variants{};
    open_variants(variants, true);
    const ActiveMaterial material = judge_against(variants, active.file, active.facts).material;
    const std::size_t at = material == ActiveMaterial::OwnDesign ? 0 : 1;
    const bool found_there = (material == ActiveMaterial::OwnDesign || material == ActiveMaterial::StandardColours) &&
                             !may_be_same_file(variants.file[at], active.file);
    if (found_there) {
        char path[VARIANT_PATH_SIZE];
        variant_path(material == ActiveMaterial::OwnDesign ? '1' : '2', path);
        std::memcpy(found, path, sizeof path);
        take_holder(holder, variants.file[at], variants.hold[at], path, true);
        variants.hold[at] = {};
        variants.opened[at] = OpenResult::Absent; // the holder has it now
    }
    close_variants(variants);
    return found_there;
}

// Keeps the active file before it is replaced, where it is a regular file whose bytes are in neither
// variant and in no earlier save: they exist nowhere else. A link loses nothing by being replaced.
// Another program that writes the active file while it is kept destroys the look that was judged:
// the look it wrote is judged and kept in its place, a few times over at most.
bool keep_look(ActiveFile &active, char (&kept)[SAVE_NAME_SIZE], char (&found)[SAVE_NAME_SIZE], LookHolder &holder,
               const char *&reason)
{
    let_go(holder);
    if (active.opened != OpenResult::Opened)
        return true;
    for (unsigned attempt = 0; attempt < KEEP_ATTEMPTS; ++attempt) {
        if (found_in_variant(active, found, holder))
            return true;
        const Kept result = keep_active(active, kept, found, holder, reason);
        if (result != Kept::Changed)
            return result == Kept::Yes;
        if (!facts_of_open_file(active.file, active.facts, reason))
            return false;
    }
    reason = "another program kept writing it";
    return false;
}

// A save that --saves lists: its number, by which the saves are ordered, and its name.
struct SaveEntry {
    unsigned number;
    char name[SAVE_NAME_SIZE];
};

// The saves of the folder, in memory that grows as they are found; `failed` once it cannot.
struct SaveEntries {
    SaveEntry *entries = nullptr;
    std::size_t count = 0;
    std::size_t room = 0;
    bool failed = false;
};

static void collect_save(const char *name, void *context)
{
    SaveEntries &saves = *static_cast<SaveEntries *>(context);
    const unsigned number = save_number(name);
    if (number == 0 || saves.failed)
        return;
    if (saves.count == saves.room) {
        const std::size_t room = saves.room == 0 ? 64 : 2 * saves.room;
        void *grown = std::realloc(saves.entries, room * sizeof(SaveEntry));
        saves.failed = grown == nullptr;
        if (saves.failed)
            return;
        saves.entries = static_cast<SaveEntry *>(grown);
        saves.room = room;
    }
    SaveEntry &entry = saves.entries[saves.count++];
    entry.number = number;
    std::memcpy(entry.name, name, std::strlen(name) + 1); // a save's name fits: its number has nine digits at most
}

// The folder is read once, whatever the number of saves.
bool list_saves(void (*tell)(const SaveListing &save, void *context), void *context, const char *&unlisted)
{
    SaveEntries found;
    unlisted = visit_folder(collect_save, &found);
    if (found.failed)
        unlisted = "Not enough memory";
    if (unlisted != nullptr) {
        std::free(found.entries);
        return false;
    }
    const SaveEntry *const saves = found.entries;
    std::sort(found.entries, found.entries + found.count,
              [](const SaveEntry &first, const SaveEntry &second) { return first.number < second.number; });
    OpenVariants variants{};
    open_variants(variants);
    for (const SaveEntry *next = saves; next != saves + found.count; ++next) {
        FileHandle save{};
        FileFacts facts{};
        const char *reason = nullptr;
        switch (open_regular_file(next->name, false, save, facts, reason)) {
        case OpenResult::Opened: {
            const MaterialStatus judgement = judge_against(variants, save, facts);
            close_file(save);
            tell({next->name, facts.size, facts.modified, judgement.material, judgement.reason,
                  judgement.unreadable_variant},
                 context);
            break;
        }
        case OpenResult::Failed:
            if (file_facts(next->name, facts))
                tell({next->name, facts.size, facts.modified, ActiveMaterial::Unreadable, reason, 0}, context);
            break;
        case OpenResult::Absent:
        case OpenResult::Link:
        case OpenResult::NotRegular:
            break;
        }
    }
    close_variants(variants);
    std::free(found.entries);
    return true;
}

static void note_save(const SaveListing &, void *found)
{
    *static_cast<bool *>(found) = true;
}

bool any_save_here()
{
    bool found = false;
    const char *unlisted = nullptr;
    // A folder that cannot be read may hold saves: the form that lists them says why it cannot.
    return !list_saves(note_save, &found, unlisted) || found;
}
