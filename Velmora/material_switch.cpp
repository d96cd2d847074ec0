#include "material_switch.h"

#include "look_holder.h"
#include "looks.h"
#include "platform.h"
#include "saves.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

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
    std::uint64_t names_before_last_look; // the changes to the folder's names before the last look
    char left_behind[MOST_LOOKS_LEFT_BEHIND][SAVE_NAME_SIZE];
    const char *left_behind_names[MOST_LOOKS_LEFT_BEHIND];
    std::size_t left_behind_count;
};
static_assert(sizeof Keeping::found >= VARIANT_PATH_SIZE);

// What the switch says of a file that another program put in place of Orbanex.mtl, or wrote there, in
// the moment before the rename, which the folder's watch saw after it: by Landed.
static const char *const LANDED_UNSEEN[] = {
    nullptr,
    "A newer Orbanex.mtl, which another program put in its place as it was replaced, may be lost",
    "A newer Orbanex.mtl, which another program wrote as it was replaced, may be lost",
};

// The keeping of the one switch a run makes; its names outlast the switch, in its outcome.
static Keeping switch_keeping;

// The line for a look that was judged and could not be kept before the rename.
static const char *not_kept(const char *reason)
{
    return reason_with("The earlier Orbanex.mtl could not be kept: ", reason);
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
// Names a save of a look that another program wrote during the switch, for the outcome.
static bool name_kept_meanwhile(Keeping &keeping, const char (&kept)[SAVE_NAME_SIZE], const char *&reason)
{
    if (keeping.meanwhile_count == MOST_LOOKS_KEPT_MEANWHILE) {
        reason = "The Orbanex.mtl written during the switch was kept, but too many looks were written to name them all";
        return false;
    }
    char *name = keeping.meanwhile[keeping.meanwhile_count];
    std::memcpy(name, kept, sizeof kept);
    keeping.meanwhile_names[keeping.meanwhile_count++] = name;
    return true;
}

static bool keep_look_written_meanwhile(ActiveFile &active, Keeping &keeping, const char *&reason)
{
    char kept[SAVE_NAME_SIZE] = "";
    char found[SAVE_NAME_SIZE] = "";
    keeping.first_look_current = false;
    if (!keep_look(active, kept, found, keeping.holder, reason))
        return false;
    return kept[0] == '\0' || name_kept_meanwhile(keeping, kept, reason);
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

// True where `kept`, the save that this switch made of the first look and holds, is still that very
// file, and of the size of the first look, `size`, which the active file still has: where the active
// file's bytes differ from it, no sign showed a write to either (FUSE keeps no change time), and the
// size tells that it was more likely the active file that another program wrote, setting its times
// back. This decides only which save the answer calls the earlier look: both are kept.
static bool save_untouched(const LookHolder &holder, const char *kept, std::uint64_t size)
{
    if (kept[0] == '\0' || !holder.open || std::strcmp(holder.path, kept) != 0)
        return false;
    FileHandle now{};
    FileFacts facts{};
    const char *why = nullptr;
    if (open_regular_file(holder.path, false, now, facts, why) != OpenResult::Opened)
        return false;
    const bool untouched = may_be_same_file(now, holder.file) && facts.size == size;
    close_file(now);
    return untouched;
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
    char found_before[SAVE_NAME_SIZE];
    std::memcpy(kept_before, keeping.kept, sizeof kept_before);
    std::memcpy(found_before, keeping.found, sizeof found_before);
    const FileFacts judged = active.facts;
    const bool own_save_unchanged = save_untouched(keeping.holder, kept_before, judged.size);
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
    // Another program wrote the active file while it was kept again, or before, where no sign showed
    // it but the save made of the first look is as it was made: the new save holds that newer look.
    if (!untouched_since_judged(judged, active.facts) || own_save_unchanged) {
        char newer[SAVE_NAME_SIZE];
        std::memcpy(newer, keeping.kept, sizeof newer);
        std::memcpy(keeping.kept, kept_before, sizeof kept_before);
        std::memcpy(keeping.found, found_before, sizeof found_before);
        keeping.first_look_current = false;
        if (newer[0] != '\0' && std::strcmp(newer, kept_before) != 0 && !name_kept_meanwhile(keeping, newer, reason)) {
            reason = not_kept(reason);
            return false;
        }
    }
    return true;
}

// Tells whether the active file, as the last look found it (`now`), holds its look besides it too:
// without reading, where both the active file and the file that holds its look stand held; else by
// the bytes of `holder_now`, the file at the holder's path, opened just before the look, which must
// not be the active file itself. Unknown where a hold broke: the bytes are compared at the next look.
enum class Elsewhere { Yes, No, Unknown, Failed };

static Elsewhere held_elsewhere(const ActiveFile &now, const ActiveFile &active, LookHolder &holder, bool held,
                                FileHandle holder_now, const FileFacts &holder_facts, bool holder_opened,
                                const char *&reason)
{
    if (now.opened != OpenResult::Opened)
        return Elsewhere::Yes; // no look to keep
    if (held)
        return hold_stands(active.hold, active.file, FOLDERMASK) && hold_stands(holder.hold, holder.file, holder.path)
                   ? Elsewhere::Yes
                   : Elsewhere::Unknown;
    if (!holder_opened || may_be_same_file(holder_now, now.file))
        return Elsewhere::No;
    bool active_failed = false;
    switch (compare_contents(now.file, now.facts, holder_now, holder_facts, active_failed, reason)) {
    case Comparison::Same:
        return Elsewhere::Yes;
    case Comparison::Different:
        return Elsewhere::No;
    case Comparison::Failed:
        break;
    }
    return Elsewhere::Failed;
}

// Looks at the active file once more, just before the rename: after every wait for another program,
// and after the flushes of a save, it may be another file, or hold another look, and the save or the
// variant that holds its look besides it may have been removed or written. Only a hold or the bytes
// tell that the look in it is still elsewhere; times cannot (a tool can set them back, and Windows
// may not move them while a writer keeps its handle). Where the look is not, it is judged anew: as
// the look that was judged where every sign or its watch tells of the same file, else as a look that
// another program wrote meanwhile. Judging opens the variants and the saves: the active file is then
// looked at again, so that the last look still comes just before the rename.
static bool look_again(ActiveFile &active, Keeping &keeping, const StagedCopy &staged, const char *&reason)
{
    LookHolder &holder = keeping.holder;
    for (std::size_t looks = 0; looks < MOST_LOOKS_KEPT_MEANWHILE; ++looks) {
        const bool held = active.open && active.hold.stands && holder.open && holder.hold.stands;
        FileHandle holder_now{};
        FileFacts holder_facts{};
        const bool holder_opened =
            !held && holder.path[0] != '\0' &&
            open_regular_file(holder.path, holder.follow_links, holder_now, holder_facts, reason) == OpenResult::Opened;
        ActiveFile now{OpenResult::Absent, {}, {}, false, {}};
        keeping.names_before_last_look = names_changed_so_far(FOLDERMASK, staged);
        now.opened = open_watched_file(FOLDERMASK, false, now.file, now.facts, now.hold, reason);
        now.open = now.opened == OpenResult::Opened;
        Elsewhere elsewhere = Elsewhere::Failed;
        if (now.opened != OpenResult::Failed)
            elsewhere = held_elsewhere(now, active, holder, held, holder_now, holder_facts, holder_opened, reason);
        if (holder_opened)
            close_file(holder_now);
        if (now.opened == OpenResult::Failed) {
            reason = reason_with("Orbanex.mtl could not be read to keep its look: ", reason);
            return false;
        }
        const bool both_opened = now.open && active.opened == OpenResult::Opened;
        // Every sign, or the watch, tells of the same file: nothing says that another program wrote it.
        const bool same_file = both_opened && (active.hold.stands ? hold_stands(active.hold, active.file, FOLDERMASK)
                                                                  : untouched_since_judged(active.facts, now.facts));
        // The file that was judged stays open, and watched, where it is still the active file.
        if (same_file && active.open) {
            release_hold(now.hold);
            close_file(now.file);
        } else {
            if (active.open)
                close_file(active.file);
            release_hold(active.hold);
            active = now;
        }
        if (elsewhere == Elsewhere::Yes)
            return true;
        if (elsewhere == Elsewhere::Failed) {
            reason = not_kept(reason);
            return false;
        }
        if (elsewhere == Elsewhere::Unknown && same_file) {
            release_hold(holder.hold); // its bytes are compared at the next look
            continue;
        }
        const bool kept = same_file ? keep_current_look(active, keeping, reason)
                                    : keep_look_written_meanwhile(active, keeping, reason);
        if (!kept) {
            reason = same_file ? reason : not_kept(reason);
            return false;
        }
    }
    reason = "The earlier Orbanex.mtl could not be kept: another program kept writing it";
    return false;
}

// Where the replaced file cannot be read after the rename (Windows closes it for the rename; FAT
// through FUSE gives other bytes), the file that held its look besides it may have been removed,
// replaced or written in the moment before the rename, unless a hold stood: where the file at its
// path is gone, or holds other bytes or shows other signs than the file that was taken, the look may
// be lost, and that is said. Gives that line, or nullptr.
static const char *holder_gone(LookHolder &holder)
{
    if (holder.path[0] == '\0' || (holder.open && hold_stands(holder.hold, holder.file, holder.path)))
        return nullptr;
    FileHandle now{};
    FileFacts facts{};
    const char *why = nullptr;
    const OpenResult opened = open_regular_file(holder.path, holder.follow_links, now, facts, why);
    Comparison held = opened == OpenResult::Failed ? Comparison::Failed : Comparison::Different;
    if (opened == OpenResult::Opened) {
        bool first_failed = false;
        if (holder.open && facts.size == holder.facts.size && facts.written == holder.facts.written &&
            facts.changed == holder.facts.changed)
            held = compare_contents(holder.file, holder.facts, now, facts, first_failed, why);
        close_file(now);
    }
    if (held == Comparison::Same)
        return nullptr;
    // A holder whose facts could not be read as it was taken cannot be told unchanged by them.
    if (opened == OpenResult::Opened && holder.unknown_because[0] != '\0') {
        held = Comparison::Failed;
        why = holder.unknown_because;
    }
    // A file that cannot be read now may hold the look still: the system's reason says why it cannot
    // be told.
    if (held == Comparison::Failed)
        return reason_with(
            reason_with(reason_with("The earlier Orbanex.mtl may be lost: ", holder.path), " could not be read: "),
            why);
    return reason_with(
        reason_with("The earlier Orbanex.mtl may be lost: another program changed or removed ", holder.path),
        " as Orbanex.mtl was replaced");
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
    if (!readable_once_replaced(active.file))
        return holder_gone(holder);
    const bool active_unwritten = hold_stands(active.hold, active.file, nullptr);
    if (active_unwritten && holder.open && hold_stands(holder.hold, holder.file, holder.path))
        return nullptr;
    const char *why = nullptr;
    FileFacts now{};
    if (!facts_of_open_file(active.file, now, why))
        return reason_with("The earlier Orbanex.mtl could not be kept: ", why);
    // Whether a write landed in it, or the file that held its look went: its watch tells, else its
    // size and last-write time.
    const bool written =
        active.hold.stands ? !active_unwritten : now.size != active.facts.size || now.written != active.facts.written;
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

// After an exchange, whatever the active file was at the instant of the rename lies under the copy's
// staging name: the file judged, whose look keep_replaced_look looks after, or a file that another
// program put in its place in the moment before the rename, whose look is kept as one written
// meanwhile. A link is only a name: its file is not lost. A file is removed once its look is kept;
// one whose look cannot be kept stays there until a later run, and anything else, or a file that
// cannot be read, stays, named. Gives why a look could not be kept, or nullptr.
static const char *settle_exchanged(StagedCopy &staged, ActiveFile &active, Keeping &keeping)
{
    ActiveFile replaced{OpenResult::Absent, {}, {}, false, {}};
    const char *why = nullptr;
    replaced.opened = open_regular_file(staged.name, false, replaced.file, replaced.facts, why);
    replaced.open = replaced.opened == OpenResult::Opened;
    const char *unkept = nullptr;
    switch (replaced.opened) {
    case OpenResult::Opened:
        // The name is removed below: only a file known to be the one judged is left to its keeping.
        if (active.open && surely_same_file(replaced.file, active.file))
            unkept = keep_replaced_look(active, keeping);
        else if (!keep_look_written_meanwhile(replaced, keeping, why))
            unkept = reason_with("A newer Orbanex.mtl, written during the switch, could not be kept: ", why);
        close_file(replaced.file);
        break;
    case OpenResult::Absent: // removed by another program, which may be a run that took it for its own copy
        return active.open ? keep_replaced_look(active, keeping) : nullptr;
    case OpenResult::Link:
        break;
    case OpenResult::NotRegular:
        return reason_with("What another program put in place of Orbanex.mtl as it was replaced is now ", staged.name);
    case OpenResult::Failed: {
        // Most likely the file judged, which is still held here: its look is looked after first.
        unkept = active.open ? keep_replaced_look(active, keeping) : nullptr;
        if (unkept != nullptr)
            return unkept;
        const char *named = reason_with("The replaced Orbanex.mtl is now ", staged.name);
        return reason_with(reason_with(named, ", which could not be read: "), why);
    }
    }
    if (unkept == nullptr)
        (void)remove_exchanged(staged, why); // one left is removed by a later run: its look is kept
    return unkept;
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

// A copy that a switch cut short left may hold a look found nowhere else: the file that an exchange
// put under its name, which may be one that another program put in place of Orbanex.mtl in that
// moment. Its look is elsewhere where Orbanex.mtl, a variant or a save holds its bytes; else it is
// kept as a save, named for the outcome. True once the look is in another file. One that cannot be
// kept now stays for a later run.
static bool keep_left_behind(FileHandle copy, const FileFacts &facts, void *context)
{
    Keeping &keeping = *static_cast<Keeping *>(context);
    if (holds_bytes_of(copy, facts))
        return true;
    if (keeping.left_behind_count == MOST_LOOKS_LEFT_BEHIND)
        return false;
    ActiveFile left{OpenResult::Opened, copy, facts, true, {}};
    char(&kept)[SAVE_NAME_SIZE] = keeping.left_behind[keeping.left_behind_count];
    char found[SAVE_NAME_SIZE] = "";
    LookHolder holder;
    const char *reason = nullptr;
    kept[0] = '\0';
    const bool elsewhere = keep_look(left, kept, found, holder, reason);
    let_go(holder);
    if (elsewhere && kept[0] != '\0')
        keeping.left_behind_names[keeping.left_behind_count++] = kept;
    return elsewhere;
}

// Tells of the looks kept from copies that switches cut short had left, whatever became of this one.
static SwitchOutcome with_left_behind(SwitchOutcome outcome, const Keeping &keeping)
{
    outcome.kept_left_behind = keeping.left_behind_names;
    outcome.kept_left_behind_count = keeping.left_behind_count;
    return outcome;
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
// rename the switch neither waits nor flushes. Where the system allows (Windows), the active file is
// held against writers from before that look, and the copy renamed over it while the hold stands, so
// that no write can land in between; where that rename is refused, the hold is let go first. A hold
// of another program that refuses the rename is waited for.
static bool rename_over_active(StagedCopy &staged, ActiveFile &active, Keeping &keeping, const char *&reason)
{
    for (Patience patience;;) {
        FileHandle guard{};
        const bool guarded = hold_against_writers(FOLDERMASK, guard);
        if (!look_again(active, keeping, staged, reason)) {
            if (guarded)
                close_file(guard);
            return false;
        }
        // The hold counts only where it holds the file just judged: another program may have put
        // another file in its place before the look.
        Placed placed = Placed::Failed;
        if (guarded && active.open && may_be_same_file(guard, active.file))
            placed = put_in_place_while_held(staged, FOLDERMASK, reason);
        if (guarded)
            close_file(guard);
        if (placed != Placed::Done && !RENAME_OVER_OPEN_FILE && active.open) {
            close_file(active.file);
            active.open = false;
        }
        if (placed != Placed::Done)
            placed = put_in_place(staged, FOLDERMASK, active.opened == OpenResult::NotRegular, reason);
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
    Keeping &keeping = switch_keeping;
    keeping = {};
    remove_abandoned_copies(FOLDERMASK, keep_left_behind, &keeping);
    keeping.first_look_current = true;
    const char *reason = nullptr;
    ActiveFile active{OpenResult::Absent, {}, {}, false, {}};
    active.opened = open_watched_file(FOLDERMASK, false, active.file, active.facts, active.hold, reason);
    active.open = active.opened == OpenResult::Opened;
    if (active.opened == OpenResult::Failed)
        return with_left_behind(outcome_of(SwitchResult::CopyFailed, name,
                                           reason_with("Orbanex.mtl could not be read to keep its look: ", reason)),
                                keeping);
    bool flushed = false;
    const bool already = already_in_place(active, source, source_facts, flushed, reason);
    if (already) {
        if (active.open)
            close_file(active.file);
        return with_left_behind(outcome_of(flushed ? SwitchResult::AlreadyActive : SwitchResult::CopyFailed, name,
                                           flushed ? nullptr : reason),
                                keeping);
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
    const char *unkept = nullptr;
    const Landed landed = switched && !staged.exchanged
                              ? changes_since(keeping.names_before_last_look, FOLDERMASK, staged.name)
                              : Landed::Nothing;
    if (switched && staged.exchanged)
        unkept = settle_exchanged(staged, active, keeping);
    else if (landed != Landed::Nothing)
        unkept = LANDED_UNSEEN[static_cast<int>(landed)];
    else if (switched && active.open)
        unkept = keep_replaced_look(active, keeping);
    else if (switched && active.opened == OpenResult::Opened)
        unkept = holder_gone(keeping.holder);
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
            nullptr,
            keeping.left_behind_names,
            keeping.left_behind_count};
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
