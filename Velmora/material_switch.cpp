#include "material_switch.h"

#include "platform.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

static constexpr char VARIANTFOLDER[] = "Textures";
static constexpr char SAVEENDING[] = ".bak";
static constexpr char CHOICES[] = {'1', '2'};

// Room for "Orbanex.mtl.", a number of up to nine digits, ".bak" and the terminating zero.
static constexpr std::size_t SAVE_NAME_SIZE = sizeof FOLDERMASK + 9 + sizeof SAVEENDING + 1;
static constexpr unsigned LARGEST_SAVE_NUMBER = 999999999;
// How many names a save tries beyond the last one the folder showed, which other programs may take
// in the meantime.
static constexpr unsigned SAVE_ATTEMPTS = 100;
// How often a look is judged again where another program writes it while it is being kept.
static constexpr unsigned KEEP_ATTEMPTS = 10;

void variant_path(char choice, char (&path)[VARIANT_PATH_SIZE])
{
    static_assert(sizeof WITHTEXNAME >= sizeof NOTEXNAME);
    const char *variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    std::memcpy(path, VARIANTFOLDER, sizeof VARIANTFOLDER - 1);
    path[sizeof VARIANTFOLDER - 1] = DIRECTORY_SEPARATOR;
    std::memcpy(path + sizeof VARIANTFOLDER, variant, std::strlen(variant) + 1);
}

enum class Comparison { Same, Different, Failed };

// Compares two open files byte for byte, in blocks, up to the first difference. Files of different
// sizes need no reading. `first_failed` tells which file a failed read was of.
static Comparison compare_contents(FileHandle first, const FileFacts &first_facts, FileHandle second,
                                   const FileFacts &second_facts, bool &first_failed, const char *&reason)
{
    if (first_facts.size != second_facts.size)
        return Comparison::Different;
    static char first_block[1 << 16];
    static char second_block[1 << 16];
    for (std::uint64_t offset = 0;;) {
        std::size_t first_got = 0;
        std::size_t second_got = 0;
        first_failed = !read_file_at(first, offset, first_block, sizeof first_block, first_got, reason);
        if (first_failed || !read_file_at(second, offset, second_block, sizeof second_block, second_got, reason))
            return Comparison::Failed;
        // A read may give less than a block before the end; only what both gave is compared.
        const std::size_t common = first_got < second_got ? first_got : second_got;
        if (std::memcmp(first_block, second_block, common) != 0)
            return Comparison::Different;
        if (common == 0)
            return first_got == second_got ? Comparison::Same : Comparison::Different;
        offset += common;
    }
}

struct Judgement {
    ActiveMaterial material;
    const char *reason;
    char unreadable_variant; // as in MaterialStatus
};

static ActiveMaterial material_of(char choice)
{
    return choice == '1' ? ActiveMaterial::OwnDesign : ActiveMaterial::StandardColours;
}

// Tells which variant the open active file holds, by its bytes. A variant is looked at only where
// the switch would find and copy it: a file, and a regular one. What cannot be read makes the
// judgement Unreadable, unless the other variant is found to be the active file's.
static Judgement judge(FileHandle active, const FileFacts &active_facts)
{
    Judgement unreadable{ActiveMaterial::Neither, nullptr, 0};
    for (const char choice : CHOICES) {
        char path[VARIANT_PATH_SIZE];
        variant_path(choice, path);
        if (!file_is_present(path))
            continue;
        FileHandle variant{};
        FileFacts facts{};
        const char *reason = nullptr;
        const OpenResult opened = open_regular_file(path, true, variant, facts, reason);
        if (opened == OpenResult::Failed)
            unreadable = {ActiveMaterial::Unreadable, reason, choice};
        if (opened != OpenResult::Opened)
            continue;
        bool active_failed = false;
        const Comparison comparison = compare_contents(active, active_facts, variant, facts, active_failed, reason);
        close_file(variant);
        if (comparison == Comparison::Same)
            return {material_of(choice), nullptr, 0};
        if (comparison == Comparison::Failed)
            unreadable = {ActiveMaterial::Unreadable, reason, active_failed ? '\0' : choice};
    }
    return unreadable;
}

MaterialStatus active_material()
{
    if (!entry_exists(FOLDERMASK))
        return {folder_is_present(VARIANTFOLDER) ? ActiveMaterial::Absent : ActiveMaterial::NoModelFolder, nullptr, 0};
    FileHandle active{};
    FileFacts facts{};
    const char *reason = nullptr;
    switch (open_regular_file(FOLDERMASK, true, active, facts, reason)) {
    case OpenResult::Opened:
        break;
    case OpenResult::Absent: // a link that leads nowhere
        return {ActiveMaterial::Absent, nullptr, 0};
    case OpenResult::Link: // only where links are not followed
    case OpenResult::NotRegular:
        return {ActiveMaterial::NotAFile, kind_of_entry(FOLDERMASK), 0};
    case OpenResult::Failed:
        return {ActiveMaterial::Unreadable, reason, 0};
    }
    const Judgement judgement = judge(active, facts);
    close_file(active);
    return {judgement.material, judgement.reason, judgement.unreadable_variant};
}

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

// The number of the save that `name` names: 1 for "Orbanex.mtl.bak", 2 for "Orbanex.mtl.2.bak" and
// on; 0 when it names no save.
static unsigned save_number(const char *name)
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

// The active file, open for reading unless it is absent, a link or no file. The bytes it is judged
// by are the bytes a save keeps: another program that renames a file over it meanwhile changes
// neither.
struct ActiveFile {
    OpenResult opened;
    FileHandle file;
    FileFacts facts;
    bool open = false; // `file` is open, as it is from the opening until the switch closes it
};

// True when `file` holds the bytes of the active file. What cannot be read does not.
static bool same_bytes(FileHandle file, const FileFacts &facts, const ActiveFile &active)
{
    bool active_failed = false;
    const char *reason = nullptr;
    return active.opened == OpenResult::Opened &&
           compare_contents(active.file, active.facts, file, facts, active_failed, reason) == Comparison::Same;
}

// True when the file `name` holds the bytes of the active file. Only a file of its own counts, never
// a link named like a save.
static bool holds_active(const char *name, const ActiveFile &active)
{
    FileHandle save{};
    FileFacts facts{};
    const char *reason = nullptr;
    if (open_regular_file(name, false, save, facts, reason) != OpenResult::Opened)
        return false;
    const bool same = same_bytes(save, facts, active);
    close_file(save);
    return same;
}

// Where a switch kept, or found, the look that the active file held before it was replaced: a save
// made now, or the path of a variant or the name of an earlier save that holds those bytes. Either
// is empty. Looks that another program wrote into the active file while the switch ran, and that
// the switch kept, follow.
struct Keeping {
    char kept[SAVE_NAME_SIZE];
    char found[SAVE_NAME_SIZE];
    char meanwhile[MOST_LOOKS_KEPT_MEANWHILE][SAVE_NAME_SIZE];
    const char *meanwhile_names[MOST_LOOKS_KEPT_MEANWHILE];
    std::size_t meanwhile_count;
};
static_assert(sizeof Keeping::found >= VARIANT_PATH_SIZE);

struct SaveSearch {
    const ActiveFile *active;
    unsigned highest; // the highest save number in the folder
    char *holder;     // receives the name of a save that holds the active file's bytes
};

static void look_at_save(const char *name, void *context)
{
    SaveSearch &search = *static_cast<SaveSearch *>(context);
    const unsigned number = save_number(name);
    if (number == 0)
        return;
    if (number > search.highest)
        search.highest = number;
    if (search.holder[0] == '\0' && holds_active(name, *search.active))
        std::memcpy(search.holder, name, std::strlen(name) + 1);
}

// Why a look could not be kept, for the line that reports the failed switch.
static const char *reason_with(const char *what, const char *reason)
{
    static char text[512];
    std::size_t length = 0;
    for (const char *part : {what, reason})
        for (; *part != '\0' && length + 1 < sizeof text; ++part)
            text[length++] = *part;
    text[length] = '\0';
    return text;
}

// True when the file that the active file is now, as `now` tells, surely holds the bytes it held
// when the switch last judged it, as `then` tells. A file whose last change was too recent for its
// times to tell is judged again.
static bool surely_unchanged(const FileFacts &then, const FileFacts &now)
{
    return then.settled && now.size == then.size && now.written == then.written && now.changed == then.changed &&
           now.device == then.device && now.number == then.number;
}

// True when the save's copy holds the bytes of the active file as they were judged: another program
// may have written the active file in place while it was copied, and left a copy of neither look.
static bool copy_is_whole(const StagedCopy &save, const ActiveFile &active)
{
    FileFacts now{};
    const char *reason = nullptr;
    if (facts_of_open_file(active.file, now, reason) && surely_unchanged(active.facts, now))
        return true;
    FileFacts copied{};
    return facts_of_open_file(save.file, copied, reason) && same_bytes(save.file, copied, active);
}

enum class Kept { Yes, Failed, Changed };

// Keeps a complete copy of the active file, made from the very file that was judged, under the save
// name after the highest in the folder, as numbered backups do, unless a save already holds its
// bytes. No save replaces another. Past the largest number, the lowest free one is taken. A name that
// the folder listing did not show (another program took it meanwhile, or the folder could not be
// listed) may hold these very bytes. Changed: another program wrote the active file while it was
// copied, and no save was made.
static Kept keep_active(const ActiveFile &active, char (&kept)[SAVE_NAME_SIZE], char (&found)[SAVE_NAME_SIZE],
                        const char *&reason)
{
    SaveSearch search{&active, 0, found};
    visit_folder(look_at_save, &search);
    if (found[0] != '\0')
        return Kept::Yes;
    StagedCopy save;
    bool saved = stage_copy(active.file, FOLDERMASK, save, reason) &&
                 name_staged_copy(save, active.file, FOLDERMASK, reason);
    if (saved && !copy_is_whole(save, active)) {
        discard_copy(save);
        return Kept::Changed;
    }
    unsigned number = search.highest < LARGEST_SAVE_NUMBER ? search.highest + 1 : 1;
    Patience patience;
    for (unsigned taken_meanwhile = 0; saved && kept[0] == '\0' && found[0] == '\0';) {
        if (number > LARGEST_SAVE_NUMBER || taken_meanwhile == SAVE_ATTEMPTS) {
            reason = "No free name for a save";
            saved = false;
            break;
        }
        char name[SAVE_NAME_SIZE];
        make_save_name(number, name);
        const Naming naming = entry_exists(name) ? Naming::Taken : name_copy(save, name, reason);
        if (naming == Naming::Named)
            std::memcpy(kept, name, sizeof name);
        else if (naming == Naming::Held)
            saved = wait_for_other_programs(patience);
        else if (naming == Naming::Failed)
            saved = false;
        else if (holds_active(name, active))
            std::memcpy(found, name, sizeof name);
        else if (number > search.highest)
            ++taken_meanwhile;
        if (naming != Naming::Held)
            ++number;
    }
    discard_copy(save);
    if (!saved)
        reason = reason_with("The earlier Orbanex.mtl could not be kept: ", reason);
    return saved ? Kept::Yes : Kept::Failed;
}

// Keeps the active file before it is replaced, where it is a regular file whose bytes are in neither
// variant and in no earlier save: they exist nowhere else. A link loses nothing by being replaced.
// Another program that writes the active file while it is kept destroys the look that was judged:
// the look it wrote is judged and kept in its place, a few times over at most.
static bool keep_look(ActiveFile &active, char (&kept)[SAVE_NAME_SIZE], char (&found)[SAVE_NAME_SIZE],
                      const char *&reason)
{
    if (active.opened != OpenResult::Opened)
        return true;
    for (unsigned attempt = 0; attempt < KEEP_ATTEMPTS; ++attempt) {
        const ActiveMaterial material = judge(active.file, active.facts).material;
        if (material == ActiveMaterial::OwnDesign || material == ActiveMaterial::StandardColours) {
            char path[VARIANT_PATH_SIZE];
            variant_path(material == ActiveMaterial::OwnDesign ? '1' : '2', path);
            std::memcpy(found, path, sizeof path);
            return true;
        }
        const Kept result = keep_active(active, kept, found, reason);
        if (result != Kept::Changed)
            return result == Kept::Yes;
        if (!facts_of_open_file(active.file, active.facts, reason))
            break;
    }
    reason = reason_with("The earlier Orbanex.mtl could not be kept: ",
                         reason != nullptr ? reason : "another program kept writing it");
    return false;
}


// True when the open file, as `now` tells, surely holds the bytes it held as `then` tells. Its change
// time is left out: being replaced changes it.
static bool surely_unwritten(const FileFacts &then, const FileFacts &now)
{
    return then.settled && now.size == then.size && now.written == then.written;
}

// Judges the active file again where another program may have written it, or put another file in
// its place, since the switch last looked, and keeps a look found nowhere else as a save of its own.
static bool keep_look_written_meanwhile(ActiveFile &active, Keeping &keeping, const char *&reason)
{
    char kept[SAVE_NAME_SIZE] = "";
    char found[SAVE_NAME_SIZE] = "";
    if (!keep_look(active, kept, found, reason))
        return false;
    if (kept[0] == '\0')
        return true;
    if (keeping.meanwhile_count == MOST_LOOKS_KEPT_MEANWHILE) {
        reason = "The Orbanex.mtl written during the switch was kept, but too many looks were written to name them all";
        return false;
    }
    char *name = keeping.meanwhile[keeping.meanwhile_count];
    std::memcpy(name, kept, sizeof kept);
    keeping.meanwhile_names[keeping.meanwhile_count++] = name;
    return true;
}

// Looks at the active file once more, just before the rename: after every wait for another program,
// and after the flushes of a save, it may be another file, or hold another look.
static bool look_again(ActiveFile &active, Keeping &keeping, const char *&reason)
{
    ActiveFile now{OpenResult::Absent, {}, {}};
    now.opened = open_regular_file(FOLDERMASK, false, now.file, now.facts, reason);
    now.open = now.opened == OpenResult::Opened;
    if (now.opened == OpenResult::Failed) {
        reason = reason_with("Orbanex.mtl could not be read to keep its look: ", reason);
        return false;
    }
    const bool unchanged = now.opened == OpenResult::Opened && active.opened == OpenResult::Opened &&
                           surely_unchanged(active.facts, now.facts);
    if (active.opened == OpenResult::Opened && active.open)
        close_file(active.file);
    active = now;
    return unchanged || keep_look_written_meanwhile(active, keeping, reason);
}

// True when the active file, followed where it is a link, holds the bytes of `source`.
static bool holds_bytes_of(FileHandle source, const FileFacts &source_facts)
{
    ActiveFile active{OpenResult::Absent, {}, {}};
    const char *reason = nullptr;
    active.opened = open_regular_file(FOLDERMASK, true, active.file, active.facts, reason);
    const bool same = same_bytes(source, source_facts, active);
    if (active.opened == OpenResult::Opened)
        close_file(active.file);
    return same;
}

// A rename that the system reported as failed may have taken effect all the same (a network file
// system that replays a request): where the copy's name is gone and the active file holds the
// source's bytes, the switch happened. A copy that another program removed, while the rename did
// not take effect, leaves the active file as it was.
static bool rename_took_effect(StagedCopy &staged, FileHandle source, const FileFacts &source_facts)
{
    if (!copy_name_gone(staged) || !holds_bytes_of(source, source_facts))
        return false;
    confirm_in_place(staged);
    return true;
}

// The outcome of a switch that kept and found no look.
static SwitchOutcome outcome_of(SwitchResult result, const char *name, const char *reason = nullptr)
{
    return {result, name, reason, nullptr, nullptr, nullptr, 0, nullptr, nullptr};
}

static const char *name_or_null(const char *name)
{
    return name[0] != '\0' ? name : nullptr;
}

// When the active file holds the source's bytes already, nothing is written, but what is there is
// put on disk before the run says so: the player, or a run that was killed, may have written it just
// before. A link is looked through for the bytes it leads to.
static bool already_in_place(const ActiveFile &active, FileHandle source, const FileFacts &source_facts, bool &flushed,
                             const char *&reason)
{
    ActiveFile through = active;
    if (active.opened == OpenResult::Link)
        through.opened = open_regular_file(FOLDERMASK, true, through.file, through.facts, reason);
    const bool same = same_bytes(source, source_facts, through);
    flushed = same && flush_in_place(through.file, reason);
    if (active.opened == OpenResult::Link && through.opened == OpenResult::Opened)
        close_file(through.file);
    return same;
}

// Renames the staged copy over the active file. Just before each attempt the active file is looked at
// once more, and a look that another program wrote meanwhile is kept; between that look and the
// rename the switch neither waits nor flushes. A hold that refuses the rename is waited for.
static bool rename_over_active(StagedCopy &staged, ActiveFile &active, Keeping &keeping, const char *&reason)
{
    for (Patience patience;;) {
        if (!look_again(active, keeping, reason))
            return false;
        if (!RENAME_OVER_OPEN_FILE && active.opened == OpenResult::Opened && active.open) {
            close_file(active.file);
            active.open = false;
        }
        const Placed placed = put_in_place(staged, FOLDERMASK, reason);
        if (placed != Placed::Held || !wait_for_other_programs(patience))
            return placed == Placed::Done;
    }
}

// Puts a copy of `source`, an open regular file, in place of the active file, keeping the look that
// the active file held where it exists nowhere else. `name` is what the outcome calls the source.
// Copies that killed runs left are removed first. An active file that holds the source's bytes
// already is left as it is, and nothing else is written. An active file that cannot be read cannot
// be kept, and so is not replaced.
static SwitchOutcome replace_active(FileHandle source, const FileFacts &source_facts, const char *name)
{
    remove_abandoned_copies(FOLDERMASK);
    static Keeping keeping;
    keeping = {};
    const char *reason = nullptr;
    ActiveFile active{OpenResult::Absent, {}, {}};
    active.opened = open_regular_file(FOLDERMASK, false, active.file, active.facts, reason);
    active.open = active.opened == OpenResult::Opened;
    if (active.opened == OpenResult::Failed)
        return outcome_of(SwitchResult::CopyFailed, name,
                          reason_with("Orbanex.mtl could not be read to keep its look: ", reason));
    bool flushed = false;
    const bool already = already_in_place(active, source, source_facts, flushed, reason);
    if (already) {
        if (active.open)
            close_file(active.file);
        return outcome_of(flushed ? SwitchResult::AlreadyActive : SwitchResult::CopyFailed, name,
                          flushed ? nullptr : reason);
    }
    // The copy is complete before anything is kept, and gets its name only once the look is kept, so
    // that a run killed while it keeps the look leaves no copy. A save, once made, stays, whatever
    // becomes of the switch: another run may count on it already.
    StagedCopy staged;
    bool switched = stage_copy(source, FOLDERMASK, staged, reason) &&
                    keep_look(active, keeping.kept, keeping.found, reason) &&
                    name_staged_copy(staged, source, FOLDERMASK, reason);
    if (switched && !rename_over_active(staged, active, keeping, reason))
        switched = rename_took_effect(staged, source, source_facts);
    // The file that was replaced is still open here: a write that landed in it between the last look
    // and the rename shows now, and is kept. The switch has happened either way: a look that cannot be
    // kept now is reported with it.
    const char *unkept = nullptr;
    FileFacts now{};
    const char *why = nullptr;
    if (switched && active.open && facts_of_open_file(active.file, now, why) && !surely_unwritten(active.facts, now)) {
        active.facts = now;
        if (!keep_look_written_meanwhile(active, keeping, why))
            unkept = reason_with("A newer Orbanex.mtl, written during the switch, could not be kept: ", why);
    }
    if (active.open)
        close_file(active.file);
    discard_copy(staged);
    return {switched ? SwitchResult::Switched : SwitchResult::CopyFailed,
            name,
            switched ? unkept : reason,
            name_or_null(keeping.kept),
            name_or_null(keeping.found),
            keeping.meanwhile_names,
            keeping.meanwhile_count,
            nullptr,
            nullptr};
}

SwitchOutcome switch_material(char choice)
{
    const char *variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    char path[VARIANT_PATH_SIZE];
    variant_path(choice, path);
    FileHandle source{};
    FileFacts facts{};
    const char *reason = nullptr;
    const OpenResult opened =
        file_is_present(path) ? open_regular_file(path, true, source, facts, reason) : OpenResult::Absent;
    switch (opened) {
    case OpenResult::Opened:
        break;
    case OpenResult::Absent:
        return outcome_of(SwitchResult::VariantMissing, variant);
    case OpenResult::Link: // only where links are not followed
    case OpenResult::NotRegular:
        return outcome_of(SwitchResult::CopyFailed, variant, "Not a regular file");
    case OpenResult::Failed:
        return outcome_of(SwitchResult::CopyFailed, variant, reason);
    }
    SwitchOutcome outcome = replace_active(source, facts, variant);
    close_file(source);
    return outcome;
}

// Opens a save to bring it back: a file of its own in this folder, never what a link leads to. Gives
// why it cannot be brought back, or nullptr.
static const char *open_save(const char *name, FileHandle &file, FileFacts &facts, bool &absent)
{
    const char *reason = nullptr;
    absent = false;
    switch (open_regular_file(name, false, file, facts, reason)) {
    case OpenResult::Opened:
        return nullptr;
    case OpenResult::Absent:
        absent = true;
        return "it is not there";
    case OpenResult::Link:
        return "it is a link, not a file of its own";
    case OpenResult::NotRegular:
        return "it is not a file";
    case OpenResult::Failed:
        break;
    }
    static char unreadable[512];
    const char *text = reason_with("it could not be read: ", reason);
    std::memcpy(unreadable, text, std::strlen(text) + 1);
    return unreadable;
}

// Looks for the save with the highest number below `below` (`newest`), or the lowest above
// `above`.
struct SaveLookup {
    bool newest;
    unsigned above;
    unsigned below;
    unsigned number; // 0 while none is found
    char name[SAVE_NAME_SIZE];
};

static void look_up_save(const char *name, void *context)
{
    SaveLookup &lookup = *static_cast<SaveLookup *>(context);
    const unsigned number = save_number(name);
    const bool nearer = lookup.number == 0 || (lookup.newest ? number > lookup.number : number < lookup.number);
    if (number > lookup.above && number < lookup.below && nearer) {
        lookup.number = number;
        std::memcpy(lookup.name, name, std::strlen(name) + 1);
    }
}

// The save with the highest number below `below`, or the lowest above `above`; false where none is.
static bool find_save(bool newest, unsigned above, unsigned below, SaveLookup &found)
{
    found = {newest, above, below, 0, {}};
    visit_folder(look_up_save, &found);
    return found.number != 0;
}

// A name typed with the current folder in front, as tab completion types it.
static const char *without_current_folder(const char *name)
{
    return name[0] == '.' && (name[1] == '/' || name[1] == DIRECTORY_SEPARATOR) ? name + 2 : name;
}

SwitchOutcome restore_save(const char *wanted)
{
    static char save[SAVE_NAME_SIZE];
    static char passed[SAVE_NAME_SIZE];
    save[0] = '\0';
    passed[0] = '\0';
    const char *passed_reason = nullptr;
    FileHandle file{};
    FileFacts facts{};
    if (wanted == nullptr) {
        SaveLookup newest{};
        for (unsigned below = ~0U;; below = newest.number) {
            if (!find_save(true, 0, below, newest))
                return {SwitchResult::NoSave, FOLDERMASK, nullptr, nullptr, nullptr, nullptr, 0, name_or_null(passed),
                        passed_reason};
            bool absent = false;
            const char *why = open_save(newest.name, file, facts, absent);
            if (why == nullptr)
                break;
            if (passed[0] == '\0' && !absent) {
                std::memcpy(passed, newest.name, sizeof passed);
                passed_reason = why;
            }
        }
        std::memcpy(save, newest.name, sizeof save);
    } else {
        const char *name = without_current_folder(wanted);
        if (name[0] == '\0' || std::strpbrk(name, PATH_SEPARATORS) != nullptr)
            return outcome_of(SwitchResult::NotInFolder, wanted);
        if (save_number(name) == 0)
            return outcome_of(SwitchResult::NotASave, name);
        bool absent = false;
        const char *why = open_save(name, file, facts, absent);
        if (absent)
            return outcome_of(SwitchResult::NotASave, name);
        if (why != nullptr)
            return outcome_of(SwitchResult::Refused, name, why);
        std::memcpy(save, name, std::strlen(name) + 1);
    }
    SwitchOutcome outcome = replace_active(file, facts, save);
    close_file(file);
    outcome.passed_over = name_or_null(passed);
    outcome.passed_reason = passed_reason;
    return outcome;
}

void list_saves(void (*tell)(const SaveListing &save, void *context), void *context)
{
    SaveLookup next{};
    for (unsigned above = 0; find_save(false, above, ~0U, next); above = next.number) {
        FileHandle save{};
        FileFacts facts{};
        const char *reason = nullptr;
        switch (open_regular_file(next.name, false, save, facts, reason)) {
        case OpenResult::Opened: {
            const Judgement judgement = judge(save, facts);
            close_file(save);
            const bool known = judgement.material != ActiveMaterial::Unreadable || judgement.unreadable_variant != 0;
            const ActiveMaterial holds = !known                                             ? ActiveMaterial::Unreadable
                                         : judgement.material == ActiveMaterial::Unreadable ? ActiveMaterial::Neither
                                                                                            : judgement.material;
            tell({next.name, facts.size, facts.modified, holds, known ? nullptr : judgement.reason}, context);
            break;
        }
        case OpenResult::Failed:
            if (file_facts(next.name, facts))
                tell({next.name, facts.size, facts.modified, ActiveMaterial::Unreadable, reason}, context);
            break;
        case OpenResult::Absent:
        case OpenResult::Link:
        case OpenResult::NotRegular:
            break;
        }
    }
}
