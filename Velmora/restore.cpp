#include "restore.h"

#include "looks.h"
#include "material_switch.h"
#include "platform.h"
#include "saves.h"

#include <cstring>

// Opens a save to bring it back: a file of its own in this folder, never what a link leads to. Gives
// why it cannot be brought back, or nullptr; `absent` where nothing has its name any more, and
// `no_save` where a link or a folder has it, which --saves does not list either.
static const char *open_save(const char *name, FileHandle &file, FileFacts &facts, bool &absent, bool &no_save)
{
    const char *reason = nullptr;
    absent = false;
    no_save = false;
    switch (open_regular_file(name, false, file, facts, reason)) {
    case OpenResult::Opened:
        return nullptr;
    case OpenResult::Absent:
        absent = true;
        return "it is not there";
    case OpenResult::Link:
        no_save = true;
        return "it is a link, not a file of its own";
    case OpenResult::NotRegular:
        no_save = true;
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

// The save with the highest number below `below`, or the lowest above `above`; false where none is,
// or, with the reason, where the folder cannot be read to its end.
static bool find_save(bool newest, unsigned above, unsigned below, SaveLookup &found, const char *&reason)
{
    found = {newest, above, below, 0, {}};
    reason = visit_folder(look_up_save, &found);
    return reason == nullptr && found.number != 0;
}

// Takes the spelling of the folder's own entry for the name that `wanted` holds.
static void take_name_on_disk(const char *name, void *wanted)
{
    char *typed = static_cast<char *>(wanted);
    if (same_file_name(typed, name))
        std::memcpy(typed, name, std::strlen(name) + 1);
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
            const char *unlisted = nullptr;
            if (!find_save(true, 0, below, newest, unlisted))
                return {SwitchResult::NoSave, FOLDERMASK,   unlisted, nullptr, nullptr, nullptr, 0,
                        name_or_null(passed), passed_reason};
            bool absent = false;
            bool no_save = false;
            const char *why = open_save(newest.name, file, facts, absent, no_save);
            if (why == nullptr)
                break;
            // Only a save that --saves lists, and that cannot be read, is passed over.
            if (passed[0] == '\0' && !absent && !no_save) {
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
        bool no_save = false;
        const char *why = open_save(name, file, facts, absent, no_save);
        if (absent)
            return outcome_of(SwitchResult::NotASave, name);
        if (why != nullptr)
            return outcome_of(SwitchResult::Refused, name, why);
        std::memcpy(save, name, std::strlen(name) + 1);
        (void)visit_folder(take_name_on_disk, save); // as the folder spells it, where names ignore case
    }
    SwitchOutcome outcome = replace_active(file, facts, save);
    close_file(file);
    outcome.passed_over = name_or_null(passed);
    outcome.passed_reason = passed_reason;
    return outcome;
}
