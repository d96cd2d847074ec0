#include "material_switch.h"

#include "platform.h"
#include "saves.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

static constexpr char VARIANTFOLDER[] = "Textures";
static constexpr char CHOICES[] = {'1', '2'};
static_assert(sizeof CHOICES == sizeof OpenVariants::opened / sizeof(OpenResult));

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

static ActiveMaterial material_of(char choice)
{
    return choice == '1' ? ActiveMaterial::OwnDesign : ActiveMaterial::StandardColours;
}

// Tells which variant the open active file holds, by its bytes. A variant is looked at only where
// the switch would find and copy it: a file, and a regular one. What cannot be read makes the
// judgement Unreadable, unless the other variant is found to be the active file's.
void open_variants(OpenVariants &variants, bool held)
{
    for (std::size_t at = 0; at < sizeof CHOICES; ++at) {
        char path[VARIANT_PATH_SIZE];
        variant_path(CHOICES[at], path);
        variants.opened[at] = OpenResult::Absent;
        if (file_is_present(path) && held)
            variants.opened[at] = open_held_file(path, true, variants.file[at], variants.facts[at], variants.hold[at],
                                                 variants.reason[at]);
        else if (file_is_present(path))
            variants.opened[at] =
                open_regular_file(path, true, variants.file[at], variants.facts[at], variants.reason[at]);
    }
}

void close_variants(OpenVariants &variants)
{
    for (std::size_t at = 0; at < sizeof CHOICES; ++at) {
        release_hold(variants.hold[at]);
        if (variants.opened[at] == OpenResult::Opened)
            close_file(variants.file[at]);
        variants.opened[at] = OpenResult::Absent;
    }
}

MaterialStatus judge_against(const OpenVariants &variants, FileHandle file, const FileFacts &facts)
{
    MaterialStatus unreadable{ActiveMaterial::Neither, nullptr, 0};
    for (std::size_t at = 0; at < sizeof CHOICES; ++at) {
        const char choice = CHOICES[at];
        if (variants.opened[at] == OpenResult::Failed)
            unreadable = {ActiveMaterial::Unreadable, variants.reason[at], choice};
        if (variants.opened[at] != OpenResult::Opened)
            continue;
        bool file_failed = false;
        const char *reason = nullptr;
        const Comparison comparison =
            compare_contents(file, facts, variants.file[at], variants.facts[at], file_failed, reason);
        if (comparison == Comparison::Same)
            return {material_of(choice), nullptr, 0};
        if (comparison == Comparison::Failed)
            unreadable = {ActiveMaterial::Unreadable, reason, file_failed ? '\0' : choice};
    }
    return unreadable;
}

MaterialStatus judge_file(FileHandle file, const FileFacts &facts)
{
    OpenVariants variants{};
    open_variants(variants);
    const MaterialStatus status = judge_against(variants, file, facts);
    close_variants(variants);
    return status;
}

bool is_model_folder()
{
    return entry_exists(FOLDERMASK) || folder_is_present(VARIANTFOLDER);
}

MaterialStatus active_material()
{
    if (!entry_exists(FOLDERMASK))
        return {is_model_folder() ? ActiveMaterial::Absent : ActiveMaterial::NoModelFolder, nullptr, 0};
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
    const MaterialStatus status = judge_file(active, facts);
    close_file(active);
    return status;
}

void take_holder(LookHolder &holder, FileHandle file, const FileHold &hold, const char *path, bool follow_links)
{
    let_go(holder);
    holder.open = true;
    holder.file = file;
    holder.hold = hold;
    holder.follow_links = follow_links;
    std::memcpy(holder.path, path, std::strlen(path) + 1);
}

void let_go(LookHolder &holder)
{
    release_hold(holder.hold);
    if (holder.open)
        close_file(holder.file);
    holder.open = false;
    holder.path[0] = '\0';
}

// True when `file` holds the bytes of the active file. What cannot be read does not.
bool same_bytes(FileHandle file, const FileFacts &facts, const ActiveFile &active)
{
    bool active_failed = false;
    const char *reason = nullptr;
    return active.opened == OpenResult::Opened &&
           compare_contents(active.file, active.facts, file, facts, active_failed, reason) == Comparison::Same;
}

// Where a switch kept, or found, the look that the active file held before it was replaced: a save
// made now, or the path of a variant or the name of an earlier save that holds those bytes. Either
// is empty. Looks that another program wrote into the active file while the switch ran, and that
// the switch kept, follow.
struct Keeping {
    char kept[SAVE_NAME_SIZE];
    char found[SAVE_NAME_SIZE];
    LookHolder holder;       // where the active file's look is, besides it, as the switch last judged it
    bool first_look_current; // the active file holds the look it held as the switch began
    char meanwhile[MOST_LOOKS_KEPT_MEANWHILE][SAVE_NAME_SIZE];
    const char *meanwhile_names[MOST_LOOKS_KEPT_MEANWHILE];
    std::size_t meanwhile_count;
};
static_assert(sizeof Keeping::found >= VARIANT_PATH_SIZE);

// The keeping of the one switch a run makes; its names outlast the switch, in its outcome.
static Keeping switch_keeping;

// Why a look could not be kept, for the line that reports the failed switch.
const char *reason_with(const char *what, const char *reason)
{
    static char text[512];
    // `reason` may be an earlier text of this very call.
    char joined[sizeof text];
    std::size_t length = 0;
    for (const char *part : {what, reason})
        for (; *part != '\0' && length + 1 < sizeof joined; ++part)
            joined[length++] = *part;
    joined[length] = '\0';
    std::memcpy(text, joined, length + 1);
    return text;
}

// The line for a look that was judged and could not be kept before the rename.
static const char *not_kept(const char *reason)
{
    return reason_with("The earlier Orbanex.mtl could not be kept: ", reason);
}

// True when the file that the active file is now, as `now` tells, surely holds the bytes it held
// when the switch last judged it, as `then` tells. A file whose last change was too recent for its
// times to tell is judged again.
bool surely_unchanged(const FileFacts &then, const FileFacts &now)
{
    return then.settled && now.size == then.size && now.written == then.written && now.changed == then.changed &&
           now.device == then.device && now.number == then.number;
}

// True when the active file, as `now` tells, is the file that was just judged, as `then` tells, and no
// program has written it or put another file in its place since: a write that lands within one step
// of the clock may still hide, and is sought after the rename, where the system allows that.
static bool untouched_since_judged(const FileFacts &then, const FileFacts &now)
{
    return now.size == then.size && now.written == then.written && now.changed == then.changed &&
           now.device == then.device && now.number == then.number;
}

// Judges the active file again where another program may have written it, or put another file in
// its place, since the switch last looked, and keeps a look found nowhere else as a save of its own.
static bool keep_look_written_meanwhile(ActiveFile &active, Keeping &keeping, const char *&reason)
{
    char kept[SAVE_NAME_SIZE] = "";
    char found[SAVE_NAME_SIZE] = "";
    keeping.first_look_current = false;
    if (!keep_look(active, kept, found, keeping.holder, reason))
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

// Tells by its bytes whether the file that the switch counts on to hold the active file's look,
// besides it, still holds it: the file now at its path, which is not the active file, holds the active
// file's bytes. Failed, with the reason, where the bytes cannot be read.
static Comparison holder_bytes(const LookHolder &holder, const ActiveFile &active, const char *&reason)
{
    FileHandle now{};
    FileFacts facts{};
    if (holder.path[0] == '\0' ||
        open_regular_file(holder.path, holder.follow_links, now, facts, reason) != OpenResult::Opened)
        return Comparison::Different;
    bool active_failed = false;
    const Comparison comparison = may_be_same_file(now, active.file)
                                      ? Comparison::Different
                                      : compare_contents(active.file, active.facts, now, facts, active_failed, reason);
    close_file(now);
    return comparison;
}

// Keeps the look that the active file holds once more, where the file that held it besides it no
// longer does: another program removed or wrote that save or that variant.
static bool keep_current_look(ActiveFile &active, Keeping &keeping, const char *&reason)
{
    if (!keeping.first_look_current) {
        if (keep_look_written_meanwhile(active, keeping, reason))
            return true;
        reason = not_kept(reason);
        return false;
    }
    char kept_before[SAVE_NAME_SIZE];
    std::memcpy(kept_before, keeping.kept, sizeof kept_before);
    keeping.kept[0] = '\0';
    keeping.found[0] = '\0';
    if (!keep_look(active, keeping.kept, keeping.found, keeping.holder, reason)) {
        reason = not_kept(reason);
        return false;
    }
    // Found again in the save that this switch made of it: that save keeps it, as said.
    if (kept_before[0] != '\0' && std::strcmp(keeping.found, kept_before) == 0) {
        std::memcpy(keeping.kept, kept_before, sizeof kept_before);
        keeping.found[0] = '\0';
    }
    return true;
}

// Looks at the active file once more, just before the rename: after every wait for another program,
// and after the flushes of a save, it may be another file, or hold another look. The file that holds
// its look besides it is looked at too: another program may have removed or written that save or
// variant. A hold on it is asked after the look, which opens no file; a file that is not held has its
// bytes compared just before the look. Either counts only where the active file is found as it was
// judged; otherwise the active file holds a look written meanwhile, which is judged anew. Judging opens
// the variants and the saves: the active file is then looked at again, so that the last look still
// comes just before the rename.
static bool look_again(ActiveFile &active, Keeping &keeping, const char *&reason)
{
    bool judged = false;
    LookHolder &holder = keeping.holder;
    for (std::size_t looks = 0; looks < MOST_LOOKS_KEPT_MEANWHILE; ++looks) {
        // After a wait for another program's hold the active file is closed (Windows): its holder is
        // looked at once it is open again.
        const bool holder_looked_at = active.open || active.opened != OpenResult::Opened;
        const bool held = holder.open && holder.hold.stands;
        const Comparison by_bytes = active.open && !held ? holder_bytes(holder, active, reason) : Comparison::Same;
        if (by_bytes == Comparison::Failed) {
            reason = not_kept(reason);
            return false;
        }
        ActiveFile now{OpenResult::Absent, {}, {}, false, {}};
        now.opened = open_watched_file(FOLDERMASK, false, now.file, now.facts, now.hold, reason);
        now.open = now.opened == OpenResult::Opened;
        if (now.opened == OpenResult::Failed) {
            reason = reason_with("Orbanex.mtl could not be read to keep its look: ", reason);
            return false;
        }
        const bool both_opened = now.opened == OpenResult::Opened && active.opened == OpenResult::Opened;
        // Every sign tells of the same file: too recent a change may still hide behind them, but
        // nothing says that another program wrote it.
        const bool same_signs = both_opened && untouched_since_judged(active.facts, now.facts);
        const bool unchanged = both_opened && (hold_stands(active.hold, active.file, FOLDERMASK) ||
                                               (judged ? same_signs : surely_unchanged(active.facts, now.facts)));
        // The file that was judged stays open, held, where it is still the active file.
        if (unchanged && active.open) {
            release_hold(now.hold);
            if (now.open)
                close_file(now.file);
        } else {
            if (active.open)
                close_file(active.file);
            release_hold(active.hold);
            active = now;
        }
        if (unchanged && !holder_looked_at)
            continue;
        if (unchanged && held && !hold_stands(holder.hold, holder.file, holder.path)) {
            release_hold(holder.hold); // its bytes are compared from now on
            continue;
        }
        if (unchanged && by_bytes == Comparison::Same)
            return true;
        const bool kept = unchanged || same_signs ? keep_current_look(active, keeping, reason)
                                                  : keep_look_written_meanwhile(active, keeping, reason);
        if (!kept) {
            reason = unchanged || same_signs ? reason : not_kept(reason);
            return false;
        }
        if (!active.open)
            return true; // no file to judge: nothing else was opened
        judged = true;
    }
    reason = "The earlier Orbanex.mtl could not be kept: another program kept writing it";
    return false;
}

// The file that was replaced is still open here (Linux): a write that landed in it between the last
// look and the rename, whatever it did to the file's times, shows now, as does a save or a variant
// that held its look and was removed or written in that moment. Where the file system gives other
// bytes and facts for a replaced file (FAT through FUSE), nothing can be told of it any more. Where both stand held,
// nothing changed; otherwise the replaced file's bytes are compared with the file that held its look, and kept where
// that no longer holds them. Gives why a look could not be kept, or nullptr.
static const char *keep_replaced_look(ActiveFile &active, Keeping &keeping)
{
    LookHolder &holder = keeping.holder;
    const bool active_unwritten = hold_stands(active.hold, active.file, nullptr);
    if (!readable_once_replaced(active.file) ||
        (active_unwritten && holder.open && hold_stands(holder.hold, holder.file, holder.path)))
        return nullptr;
    const char *why = nullptr;
    FileFacts now{};
    if (!facts_of_open_file(active.file, now, why))
        return reason_with("The earlier Orbanex.mtl could not be kept: ", why);
    // Whether a write landed in it, or the file that held its look went: its watch tells, else its
    // size and last-write time.
    const bool written = active.hold.stands ? !active_unwritten
                                            : now.size != active.facts.size || now.written != active.facts.written;
    active.facts = now;
    const Comparison held = holder_bytes(holder, active, why);
    if (held == Comparison::Failed)
        return reason_with("The earlier Orbanex.mtl could not be kept: ", why);
    if (held == Comparison::Same)
        return nullptr;
    if (written && !keep_look_written_meanwhile(active, keeping, why))
        return reason_with("A newer Orbanex.mtl, written during the switch, could not be kept: ", why);
    if (!written && !keep_current_look(active, keeping, why))
        return why;
    return nullptr;
}

// True when the active file, followed where it is a link, holds the bytes of `source`.
static bool holds_bytes_of(FileHandle source, const FileFacts &source_facts)
{
    ActiveFile active{OpenResult::Absent, {}, {}, false, {}};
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
SwitchOutcome outcome_of(SwitchResult result, const char *name, const char *reason)
{
    return {result, name, reason, nullptr, nullptr, nullptr, 0, nullptr, nullptr};
}

const char *name_or_null(const char *name)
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
        if (!RENAME_OVER_OPEN_FILE && active.open) {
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
SwitchOutcome replace_active(FileHandle source, const FileFacts &source_facts, const char *name)
{
    remove_abandoned_copies(FOLDERMASK);
    Keeping &keeping = switch_keeping;
    keeping = {};
    keeping.first_look_current = true;
    const char *reason = nullptr;
    ActiveFile active{OpenResult::Absent, {}, {}, false, {}};
    active.opened = open_watched_file(FOLDERMASK, false, active.file, active.facts, active.hold, reason);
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
    bool switched = stage_copy(source, FOLDERMASK, staged, reason);
    if (switched && !keep_look(active, keeping.kept, keeping.found, keeping.holder, reason)) {
        reason = not_kept(reason);
        switched = false;
    }
    switched = switched && name_staged_copy(staged, source, FOLDERMASK, reason);
    if (switched && !rename_over_active(staged, active, keeping, reason))
        switched = rename_took_effect(staged, source, source_facts);
    // The switch has happened either way: a look that cannot be kept now is reported with it.
    const char *unkept = switched && active.open ? keep_replaced_look(active, keeping) : nullptr;
    if (active.open)
        close_file(active.file);
    release_hold(active.hold);
    let_go(keeping.holder);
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
