#include "restore.h"

#include "looks.h"
#include "material_switch.h"
#include "platform.h"
#include "saves.h"

#include <cstring>

// Opens a save to bring it back: a file of its own in this folder, never what a link leads to.
// Where it cannot be, `why` says why: a link or a folder is no save, as --saves does not list it
// either, and Absent is what nothing has the name of any more.
static OpenResult open_save(const char *name, FileHandle &file, FileFacts &facts, const char *&why)
{
    const char *reason = nullptr;
    const OpenResult opened = open_regular_file(name, false, file, facts, reason);
    switch (opened) {
    case OpenResult::Opened:
    case OpenResult::Absent:
        break;
    case OpenResult::Link:
        why = "it is a link, not a file of its own";
        break;
    case OpenResult::NotRegular:
        why = "it is not a file";
        break;
    case OpenResult::Failed: {
        static char unreadable[512];
        const char *text = reason_with("it could not be read: ", reason);
        std::memcpy(unreadable, text, std::strlen(text) + 1);
        why = unreadable;
        break;
    }
    }
    return opened;
}

// The save with the highest number below `below`.
struct SaveLookup {
    unsigned below;
    unsigned number; // 0 while none is found
    char name[SAVE_NAME_SIZE];
};

static void look_up_save(const char *name, void *context)
{
    SaveLookup &lookup = *static_cast<SaveLookup *>(context);
    const unsigned number = save_number(name);
    if (number > lookup.number && number < lookup.below) {
        lookup.number = number;
        std::memcpy(lookup.name, name, std::strlen(name) + 1);
    }
}

// The newest save below number `below`; false where none is, or, with the reason, where the folder
// cannot be read to its end.
static bool find_newest_save(unsigned below, SaveLookup &found, const char *&reason)
{
    found = {below, 0, {}};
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
            if (!find_newest_save(below, newest, unlisted))
                return {SwitchResult::NoSave, FOLDERMASK,   unlisted, nullptr, nullptr, nullptr, 0,
                        name_or_null(passed), passed_reason};
            const char *why = nullptr;
            const OpenResult opened = open_save(newest.name, file, facts, why);
            if (opened == OpenResult::Opened)
                break;
            // Only a save that --saves lists, and that cannot be read, is passed over.
            if (passed[0] == '\0' && opened == OpenResult::Failed) {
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
        const char *why = nullptr;
        const OpenResult opened = open_save(name, file, facts, why);
        if (opened == OpenResult::Absent)
            return outcome_of(SwitchResult::NotASave, name);
        if (opened != OpenResult::Opened)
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
