#include "command_line.h"

#include "console_lines.h"
#include "material_switch.h"
#include "platform.h"
#include "restore.h"
#include "saves.h"
#include "velmora_version.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

static constexpr char OWNDESIGNTEXT[] = "own design";
static constexpr char STANDARDCOLOURSTEXT[] = "standard colours";
static constexpr char SWITCHEDTEXT[] = "Switched to ";
static constexpr char ALREADYTEXT[] = "Already the ";
static constexpr char KEPTTEXT[] = "Kept the earlier ";
static constexpr char KEPTMEANWHILETEXT[] = "Kept a newer Orbanex.mtl, written during the switch, as ";
static constexpr char KEPTLEFTBEHINDTEXT[] = "Kept a look that an earlier switch left behind, as ";
static constexpr char ALSOINTEXT[] = "The earlier Orbanex.mtl is also in ";
static constexpr char RESTOREDTEXT[] = "Restored ";
static constexpr char NEITHERTEXT[] = "neither variant";
static constexpr char ABSENTTEXT[] = "no active material file";
static constexpr char NOMODELFOLDERTEXT[] =
    "Neither Orbanex.mtl nor a Textures folder is here: this is no model folder.";
static constexpr char NOTAFILETEXT[] = ", not a material file.";
static constexpr char CANNOTLISTTEXT[] = "The saves could not be listed: ";
static constexpr char NOSAVETEXT[] = "There is no save of Orbanex.mtl (Orbanex.mtl.bak, .2.bak, ...) here.";
static constexpr char NOSUCHSAVETEXT[] = " is no save of Orbanex.mtl in this folder.";
static constexpr char NOTINFOLDERTEXT[] =
    "--restore takes the name of a save in this folder, such as Orbanex.mtl.2.bak.";
static constexpr char CANNOTRESTORETEXT[] = " cannot be brought back: ";
static constexpr char PASSEDOVERTEXT[] = "Passed over the newer ";
static constexpr char UNREADABLESAVETEXT[] = "could not be read (";
static constexpr char PRESSENTERTEXT[] = "Press Enter to close this window.";
static constexpr char UNKNOWNTEXT[] = "unknown option: ";
static constexpr char TAKESNOMORETEXT[] = " takes no further argument: ";
static constexpr char USAGE[] = "Usage: Velmora [1|2|--status|--saves|--restore [SAVE]|--version|--help]";
// The help keeps its own lines, each of at most 79 columns, and with the line that asks for Enter it
// fits a console window of 25 rows without moving the usage out of sight.
static constexpr const char *HELP[] = {
    USAGE,
    "Velmora " VELMORA_VERSION " switches the Orbanex model between two material variants. Run",
    "it in the model's folder: Orbanex.mtl and Textures, or saves alone to restore.",
    "",
    "  Velmora                asks in English and German for 1 or 2",
    "  Velmora 1              switches to your own design (_withtex.mtl)",
    "  Velmora 2              switches to the standard colours (_notex.mtl)",
    "  Velmora --status       says which look Orbanex.mtl holds, in words a script",
    "                         compares: own design, standard colours, neither",
    "                         variant or no active material file",
    "  Velmora --saves        lists the saves, oldest first: name, date and time of",
    "                         the look, size in bytes, and the variant it holds",
    "  Velmora --restore      brings back the newest save (the highest number)",
    "  Velmora --restore SAVE brings back that save, such as Orbanex.mtl.2.bak",
    "  Velmora --version      shows the version; --help or -h shows this text",
    "",
    "A look in neither variant and in no save is kept before it is replaced, as",
    "Orbanex.mtl.bak, then Orbanex.mtl.2.bak and on. Saves are never removed.",
    "",
    "Exit status: 0 done, or nothing to do (in the dialogue also a missing variant);",
    "1 not done, Orbanex.mtl unchanged; 2 input ended before a choice; 64 unknown",
    "option; 217 reading input or writing output failed. For scripts, for example:",
    SCRIPT_EXAMPLE,
};

// The columns of a line of --saves: the name, the date and time, and the size, right-aligned.
static constexpr std::size_t SAVE_NAME_COLUMN = 22;
static constexpr std::size_t SIZE_COLUMN = 12;

// Writes an answer, broken to fit the console window, or ends the run.
static void write_answer(ConsoleStream stream, std::initializer_list<const char *> texts)
{
    if (!message_written(stream, FORM_LINE_END, texts))
        fail_write(stream, FORM_LINE_END);
}

// Writes a line as it is, or ends the run.
static void write_line(ConsoleStream stream, std::initializer_list<const char *> texts)
{
    if (!line_written(stream, FORM_LINE_END, texts))
        fail_write(stream, FORM_LINE_END);
}

// A console window that Windows opened for this run alone closes as the run ends: there a form
// whose answer a person must read says that it waits, and waits for Enter. A console that cannot be
// read ends the wait, as the end of its input does: the answer has been given already.
static int answered(int status)
{
    if (!console_window_is_own())
        return status;
    (void)line_written(ConsoleStream::Error, FORM_LINE_END, {PRESSENTERTEXT});
    char typed[256];
    std::size_t got = 0;
    const char *error = nullptr;
    while (console_read(typed, sizeof typed, got, error) == ReadStatus::Bytes &&
           std::memchr(typed, '\r', got) == nullptr && std::memchr(typed, '\n', got) == nullptr) {
    }
    return status;
}

// Tells what a switch or a restore did, for shortcuts and scripts, and gives the status, which tells
// it whether or not anyone reads the lines.
static int tell_outcome(const SwitchOutcome &outcome, std::initializer_list<const char *> done)
{
    const bool switched = outcome.result == SwitchResult::Switched || outcome.result == SwitchResult::AlreadyActive;
    const bool said = switched ? message_written(ConsoleStream::Output, FORM_LINE_END, done)
                               : switch_failure_written(ConsoleStream::Error, FORM_LINE_END, outcome);
    // A save stays also when the switch then failed.
    if (said && outcome.kept_as != nullptr)
        (void)message_written(ConsoleStream::Output, FORM_LINE_END, {KEPTTEXT, FOLDERMASK, " as ", outcome.kept_as});
    for (std::size_t at = 0; said && at < outcome.kept_meanwhile_count; ++at)
        (void)message_written(ConsoleStream::Output, FORM_LINE_END, {KEPTMEANWHILETEXT, outcome.kept_meanwhile[at]});
    for (std::size_t at = 0; said && at < outcome.kept_left_behind_count; ++at)
        (void)message_written(ConsoleStream::Output, FORM_LINE_END, {KEPTLEFTBEHINDTEXT, outcome.kept_left_behind[at]});
    // The switch happened, but a look that may be lost is never lost in silence: the line says which,
    // and the status that something is not done.
    if (said && switched && outcome.reason != nullptr)
        (void)message_written(ConsoleStream::Error, FORM_LINE_END, {outcome.reason, "."});
    return switched && outcome.reason == nullptr ? EXIT_DONE : EXIT_NOT_DONE;
}

static const char *look_of(char choice)
{
    return choice == '1' ? OWNDESIGNTEXT : STANDARDCOLOURSTEXT;
}

// The switch from the command line: no banner, no question. A switch that happened needs no reader:
// a shortcut's window closes at once.
static int switch_at_once(char choice)
{
    const SwitchOutcome outcome = switch_material(choice);
    char path[VARIANT_PATH_SIZE];
    variant_path(choice, path);
    const char *said = outcome.result == SwitchResult::AlreadyActive ? ALREADYTEXT : SWITCHEDTEXT;
    const int status = tell_outcome(outcome, {said, look_of(choice), " (", path, ")"});
    // The look replaced is in a save already: the player's edit is safe.
    if (outcome.result == SwitchResult::Switched && outcome.found_in != nullptr &&
        std::strpbrk(outcome.found_in, PATH_SEPARATORS) == nullptr)
        (void)message_written(ConsoleStream::Output, FORM_LINE_END, {ALSOINTEXT, outcome.found_in});
    return status == EXIT_DONE ? status : answered(status);
}

static int switch_to_own_design(int, char **)
{
    return switch_at_once('1');
}

static int switch_to_standard_colours(int, char **)
{
    return switch_at_once('2');
}

// Brings back the newest save, or the one named after --restore, and says what became of each look.
static int restore(int argc, char **argv)
{
    const SwitchOutcome outcome = restore_save(argc > 2 ? argv[2] : nullptr);
    if (outcome.passed_over != nullptr)
        (void)message_written(ConsoleStream::Error, FORM_LINE_END,
                              {PASSEDOVERTEXT, outcome.passed_over, ": ", outcome.passed_reason, "."});
    int status = EXIT_NOT_DONE;
    switch (outcome.result) {
    case SwitchResult::NoSave:
        if (outcome.reason != nullptr)
            (void)message_written(ConsoleStream::Error, FORM_LINE_END, {CANNOTLISTTEXT, outcome.reason, "."});
        else
            (void)message_written(ConsoleStream::Error, FORM_LINE_END, {NOSAVETEXT});
        break;
    case SwitchResult::NotASave:
    case SwitchResult::VariantMissing:
        (void)message_written(ConsoleStream::Error, FORM_LINE_END, {outcome.variant, NOSUCHSAVETEXT});
        break;
    case SwitchResult::NotInFolder:
        (void)message_written(ConsoleStream::Error, FORM_LINE_END, {NOTINFOLDERTEXT});
        break;
    case SwitchResult::Refused:
        (void)message_written(ConsoleStream::Error, FORM_LINE_END,
                              {outcome.variant, CANNOTRESTORETEXT, outcome.reason, "."});
        break;
    case SwitchResult::AlreadyActive:
        status = tell_outcome(outcome, {FOLDERMASK, " already holds ", outcome.variant});
        break;
    case SwitchResult::Switched:
    case SwitchResult::CopyFailed:
        status = tell_outcome(outcome, {RESTOREDTEXT, outcome.variant});
        if (outcome.result == SwitchResult::Switched && outcome.found_in != nullptr)
            (void)message_written(ConsoleStream::Output, FORM_LINE_END, {ALSOINTEXT, outcome.found_in});
        break;
    }
    return answered(status);
}

// Orbanex.mtl, the Textures folder, or a save of Orbanex.mtl is here: --restore brings a save back
// where nothing else is left, so --status and --saves answer there too.
static bool model_folder_here()
{
    return is_model_folder() || any_save_here();
}

static int show_status(int, char **)
{
    const MaterialStatus status = active_material();
    const char *answer = nullptr;
    switch (status.material) {
    case ActiveMaterial::OwnDesign:
        answer = OWNDESIGNTEXT;
        break;
    case ActiveMaterial::StandardColours:
        answer = STANDARDCOLOURSTEXT;
        break;
    case ActiveMaterial::Neither:
        answer = NEITHERTEXT;
        break;
    case ActiveMaterial::Absent:
        if (!model_folder_here()) {
            write_answer(ConsoleStream::Error, {NOMODELFOLDERTEXT});
            return answered(EXIT_NOT_DONE);
        }
        answer = ABSENTTEXT;
        break;
    case ActiveMaterial::NotAFile:
        write_answer(ConsoleStream::Error, {FOLDERMASK, " is ", status.reason, NOTAFILETEXT});
        return answered(EXIT_NOT_DONE);
    case ActiveMaterial::Unreadable: {
        char path[VARIANT_PATH_SIZE];
        if (status.unreadable_variant != 0)
            variant_path(status.unreadable_variant, path);
        write_answer(ConsoleStream::Error,
                     {status.unreadable_variant != 0 ? path : FOLDERMASK, " could not be read (", status.reason, ")."});
        return answered(EXIT_NOT_DONE);
    }
    }
    write_answer(ConsoleStream::Output, {answer});
    return answered(EXIT_DONE);
}

// `text` in a column of `width`: blanks after it, or before it where it is aligned to the right.
static void put_in_column(char *column, const char *text, std::size_t width, bool right)
{
    const std::size_t length = std::strlen(text);
    const std::size_t blanks = length < width ? width - length : 0;
    std::memset(column, ' ', blanks);
    std::memcpy(right ? column + blanks : column, text, length);
    if (!right)
        std::memset(column + length, ' ', blanks);
    column[blanks + length] = '\0';
}

static void tell_save(const SaveListing &save, void *any_told)
{
    *static_cast<bool *>(any_told) = true;
    // However long the name (a save's number may have nine digits), two blanks part it from the date.
    char name[SAVE_NAME_SIZE + 2];
    static_assert(sizeof name > SAVE_NAME_COLUMN);
    put_in_column(name, save.name, std::max(SAVE_NAME_COLUMN, std::strlen(save.name) + 2), false);
    char date[LOCAL_TIME_SIZE];
    local_time_text(save.modified, date);
    char digits[24];
    char *first = digits + sizeof digits - 1;
    *first = '\0';
    for (std::uint64_t rest = save.size; first == digits + sizeof digits - 1 || rest > 0; rest /= 10)
        *--first = static_cast<char>('0' + rest % 10);
    char size[SIZE_COLUMN + sizeof digits];
    put_in_column(size, first, SIZE_COLUMN, true);
    switch (save.holds) {
    case ActiveMaterial::OwnDesign:
    case ActiveMaterial::StandardColours:
        write_line(
            ConsoleStream::Output,
            {name, date, size, "  ", save.holds == ActiveMaterial::OwnDesign ? OWNDESIGNTEXT : STANDARDCOLOURSTEXT});
        break;
    case ActiveMaterial::Unreadable: {
        // Where a variant could not be read, the save may hold it: the line says which one.
        char path[VARIANT_PATH_SIZE] = "";
        if (save.unreadable_variant != 0)
            variant_path(save.unreadable_variant, path);
        write_line(ConsoleStream::Output, {name, date, size, "  ", path, save.unreadable_variant != 0 ? " " : "",
                                           UNREADABLESAVETEXT, save.reason, ")"});
        break;
    }
    default:
        write_line(ConsoleStream::Output, {name, date, size});
        break;
    }
}

// One line for each save, oldest first, and nothing else on standard output, for a person to read
// and a script to split at blanks.
static int show_saves(int, char **)
{
    if (!model_folder_here()) {
        write_answer(ConsoleStream::Error, {NOMODELFOLDERTEXT});
        return answered(EXIT_NOT_DONE);
    }
    bool any_told = false;
    const char *reason = nullptr;
    if (!list_saves(tell_save, &any_told, reason)) {
        write_answer(ConsoleStream::Error, {CANNOTLISTTEXT, reason, "."});
        return answered(EXIT_NOT_DONE);
    }
    if (!any_told)
        write_answer(ConsoleStream::Error, {NOSAVETEXT});
    return answered(EXIT_DONE);
}

static int show_version(int, char **)
{
    write_answer(ConsoleStream::Output, {"Velmora ", VELMORA_VERSION});
    return answered(EXIT_DONE);
}

static int show_help(int, char **)
{
    for (const char *line : HELP)
        write_line(ConsoleStream::Output, {line});
    return answered(EXIT_DONE);
}

struct Form {
    const char *name;
    int (*run)(int argc, char **argv);
    int most_arguments; // after the form's own
};

// Only the first argument can name a form.
static constexpr Form FORMS[] = {
    {"1", switch_to_own_design, 0}, {"2", switch_to_standard_colours, 0},
    {"--status", show_status, 0},   {"--saves", show_saves, 0},
    {"--restore", restore, 1},      {"--version", show_version, 0},
    {"--help", show_help, 0},       {"-h", show_help, 0},
    {"/?", show_help, 0},
};

// An argument as the refusal names it: an empty one, as a script's empty variable gives, would
// otherwise show as nothing at all.
static const char *shown(const char *argument)
{
    return argument[0] != '\0' ? argument : "\"\"";
}

// An argument that names no form, or one more than its form takes, ends the run at once, with the
// usage: a mistyped form must not start the dialogue, which would wait for input that a script never
// sends, nor do something other than the script meant.
static int refused(std::initializer_list<const char *> texts)
{
    (void)message_written(ConsoleStream::Error, FORM_LINE_END, texts);
    (void)line_written(ConsoleStream::Error, FORM_LINE_END, {USAGE});
    return answered(EXIT_UNKNOWN_OPTION);
}

int run_form(int argc, char **argv)
{
    if (argc < 2)
        return NO_FORM;
    const char *first = argv[1];
    for (const Form &form : FORMS) {
        if (std::strcmp(first, form.name) != 0)
            continue;
        if (argc > form.most_arguments + 2)
            return refused({form.name, TAKESNOMORETEXT, shown(argv[form.most_arguments + 2])});
        return form.run(argc, argv);
    }
    // An empty word, as a script's empty variable gives, names nothing.
    if (first[0] == '\0')
        return refused({UNKNOWNTEXT, shown(first)});
    if (std::strchr(OPTION_LEADERS, first[0]) != nullptr)
        return refused({UNKNOWNTEXT, first});
    // A bare word that names nothing here is a form mistyped without its dashes. A file dropped on
    // the program arrives as its whole path, and a file of this folder by its name: the dialogue, also
    // with several files dropped at once.
    if (std::strpbrk(first, PATH_SEPARATORS) == nullptr && !entry_exists(first))
        return refused({UNKNOWNTEXT, first});
    return NO_FORM;
}
