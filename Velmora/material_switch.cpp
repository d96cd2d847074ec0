#include "material_switch.h"

#include "platform.h"

#include <cstdint>
#include <cstring>

static constexpr char VARIANTFOLDER[] = "Textures";
static constexpr char SAVEENDING[] = ".bak";
static constexpr char CHOICES[] = {'1', '2'};

// Room for "Orbanex.mtl.", a number of up to nine digits, ".bak" and the terminating zero.
static constexpr std::size_t SAVE_NAME_SIZE = sizeof FOLDERMASK + 9 + sizeof SAVEENDING + 1;
static constexpr unsigned LARGEST_SAVE_NUMBER = 999999999;
// How many names a save tries beyond the last one the folder showed, which other programs may take
// in the meantime.
static constexpr unsigned SAVE_ATTEMPTS = 100;

void variant_path(char choice, char (&path)[VARIANT_PATH_SIZE])
{
    static_assert(sizeof WITHTEXNAME >= sizeof NOTEXNAME);
    const char *variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    std::memcpy(path, VARIANTFOLDER, sizeof VARIANTFOLDER - 1);
    path[sizeof VARIANTFOLDER - 1] = DIRECTORY_SEPARATOR;
    std::memcpy(path + sizeof VARIANTFOLDER, variant, std::strlen(variant) + 1);
}

enum class Comparison { Same, Different, Failed };

// Compares two open files byte for byte, in blocks, up to the first difference. Two names of one
// file, and files of different sizes, need no reading. `first_failed` tells which file a failed
// read was of.
static Comparison compare_contents(FileHandle first, const FileFacts &first_facts, FileHandle second,
                                   const FileFacts &second_facts, bool &first_failed, const char *&reason)
{
    if (same_identity(first_facts.identity, second_facts.identity))
        return Comparison::Same;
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
    if (!file_is_present(FOLDERMASK))
        return {folder_is_present(VARIANTFOLDER) ? ActiveMaterial::Absent : ActiveMaterial::NoModelFolder, nullptr, 0};
    FileHandle active{};
    FileFacts facts{};
    const char *reason = nullptr;
    switch (open_regular_file(FOLDERMASK, true, active, facts, reason)) {
    case OpenResult::Opened:
        break;
    case OpenResult::Absent:
        return {ActiveMaterial::Absent, nullptr, 0};
    case OpenResult::NotRegular:
        return {ActiveMaterial::Unreadable, "Not a regular file", 0};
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

// The active file as the saves are compared with it; without `readable`, only another name of it
// counts as holding its bytes.
struct ActiveFile {
    bool readable;
    FileHandle file;
    FileFacts facts;
};

// True when the file `name` holds the bytes of the active file: another name of it (the save of a
// switch that was killed or failed before its rename, or of one still going), or a file of the same
// bytes. What cannot be read does not.
static bool holds_active(const char *name, const ActiveFile &active)
{
    if (same_file(name, FOLDERMASK))
        return true;
    FileHandle save{};
    FileFacts facts{};
    const char *reason = nullptr;
    if (!active.readable || open_regular_file(name, false, save, facts, reason) != OpenResult::Opened)
        return false;
    bool active_failed = false;
    const bool same =
        compare_contents(active.file, active.facts, save, facts, active_failed, reason) == Comparison::Same;
    close_file(save);
    return same;
}

// Where a switch kept, or found, the look that the active file held before it was replaced: a save
// made now, or the path of a variant or the name of an earlier save that holds those bytes. Either
// is empty.
struct Keeping {
    char kept[SAVE_NAME_SIZE];
    char found[SAVE_NAME_SIZE];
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

// Keeps a complete copy of the active file under `name`, for file systems without hard links.
static bool copy_to_save(const char *name, bool &taken, const char *&reason)
{
    StagedCopy save;
    const bool kept = stage_copy(FOLDERMASK, FOLDERMASK, save, reason) && name_copy(save, name, taken, reason);
    discard_copy(save);
    return kept;
}

// Keeps the active file under the save name after the highest in the folder, as numbered backups
// do, unless a save already holds its bytes. No save replaces another.
static bool keep_active(const ActiveFile &active, Keeping &keeping, const char *&reason)
{
    SaveSearch search{&active, 0, keeping.found};
    visit_folder(look_at_save, &search);
    for (unsigned number = search.highest + 1, attempt = 0; keeping.found[0] == '\0'; ++number, ++attempt) {
        if (number > LARGEST_SAVE_NUMBER || attempt == SAVE_ATTEMPTS) {
            reason = "No free name for a save";
            return false;
        }
        make_save_name(number, keeping.kept);
        bool taken = false;
        // A second name of the old file costs nothing, and stays the old file after the rename.
        if (link_file(FOLDERMASK, keeping.kept, taken, reason))
            return true;
        if (!taken && copy_to_save(keeping.kept, taken, reason))
            return true;
        const bool held_there = taken && holds_active(keeping.kept, active);
        // Another program took the name since the folder was read: perhaps for these very bytes.
        if (held_there)
            std::memcpy(keeping.found, keeping.kept, sizeof keeping.found);
        keeping.kept[0] = '\0';
        if (!taken)
            return false;
    }
    return true;
}

// Keeps the active file beside itself before it is replaced, where it is a regular file whose bytes
// are in neither variant and in no earlier save: they exist nowhere else. A symbolic link loses
// nothing by being replaced. A file that cannot be read is kept, since nothing tells that it need
// not be.
static bool keep_earlier_look(Keeping &keeping, const char *&reason)
{
    ActiveFile active{true, {}, {}};
    switch (open_regular_file(FOLDERMASK, false, active.file, active.facts, reason)) {
    case OpenResult::Opened:
        break;
    case OpenResult::Absent:
    case OpenResult::NotRegular:
        return true;
    case OpenResult::Failed:
        active.readable = false;
        return keep_active(active, keeping, reason);
    }
    const ActiveMaterial material = judge(active.file, active.facts).material;
    bool kept_all = true;
    if (material == ActiveMaterial::OwnDesign || material == ActiveMaterial::StandardColours) {
        char path[VARIANT_PATH_SIZE];
        variant_path(material == ActiveMaterial::OwnDesign ? '1' : '2', path);
        std::memcpy(keeping.found, path, sizeof path);
    } else {
        kept_all = keep_active(active, keeping, reason);
    }
    close_file(active.file);
    return kept_all;
}

// True when the active file holds the bytes of `source`.
static bool holds_bytes_of(const char *source)
{
    FileHandle active{};
    FileHandle variant{};
    FileFacts active_facts{};
    FileFacts variant_facts{};
    const char *reason = nullptr;
    if (open_regular_file(FOLDERMASK, false, active, active_facts, reason) != OpenResult::Opened)
        return false;
    bool same = false;
    if (open_regular_file(source, true, variant, variant_facts, reason) == OpenResult::Opened) {
        bool active_failed = false;
        same =
            compare_contents(active, active_facts, variant, variant_facts, active_failed, reason) == Comparison::Same;
        close_file(variant);
    }
    close_file(active);
    return same;
}

// A rename that the system reported as failed may have taken effect all the same (a network file
// system that replays a request): where the copy's name is gone and the active file holds the
// variant, the switch happened.
static bool rename_took_effect(StagedCopy &staged, const char *source)
{
    if (!copy_name_gone(staged) || !holds_bytes_of(source))
        return false;
    confirm_in_place(staged);
    return true;
}

static const char *name_or_null(const char *name)
{
    return name[0] != '\0' ? name : nullptr;
}

// Puts a copy of `source`, a regular file in the working directory or below it, in place of the
// active file, keeping the look that the active file held where it exists nowhere else. `name` is
// what the outcome calls the source. Copies that killed runs left are removed first. An active file
// that holds the source's bytes already is left as it is, and nothing else is written.
static SwitchOutcome replace_active(const char *source, const char *name)
{
    remove_abandoned_copies(FOLDERMASK);
    if (holds_bytes_of(source))
        return {SwitchResult::AlreadyActive, name, nullptr, nullptr, nullptr};
    static Keeping keeping;
    keeping = {};
    StagedCopy staged;
    const char *reason = nullptr;
    // The copy is complete before anything is kept, and the old file is kept just before the rename:
    // a second name of it is alone with its bytes once the rename is done. A save, once made, stays,
    // whatever becomes of the switch: another run may count on it already.
    const bool switched = stage_copy(source, FOLDERMASK, staged, reason) && keep_earlier_look(keeping, reason) &&
                          (put_in_place(staged, FOLDERMASK, reason) || rename_took_effect(staged, source));
    discard_copy(staged);
    return {switched ? SwitchResult::Switched : SwitchResult::CopyFailed, name, switched ? nullptr : reason,
            name_or_null(keeping.kept), name_or_null(keeping.found)};
}

SwitchOutcome switch_material(char choice)
{
    const char *variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    char source[VARIANT_PATH_SIZE];
    variant_path(choice, source);
    if (!file_is_present(source))
        return {SwitchResult::VariantMissing, variant, nullptr, nullptr, nullptr};
    return replace_active(source, variant);
}

static void find_newest_save(const char *name, void *newest)
{
    char *newest_name = static_cast<char *>(newest);
    if (save_number(name) > save_number(newest_name) && file_is_present(name))
        std::memcpy(newest_name, name, std::strlen(name) + 1);
}

SwitchOutcome restore_save(const char *wanted)
{
    static char save[SAVE_NAME_SIZE];
    save[0] = '\0';
    if (wanted == nullptr) {
        visit_folder(find_newest_save, save);
        if (save[0] == '\0')
            return {SwitchResult::NoSave, FOLDERMASK, nullptr, nullptr, nullptr};
        return replace_active(save, save);
    }
    // Only the name of a save in this folder: no path, nothing else.
    if (save_number(wanted) == 0 || !file_is_present(wanted))
        return {SwitchResult::VariantMissing, wanted, nullptr, nullptr, nullptr};
    return replace_active(wanted, wanted);
}
