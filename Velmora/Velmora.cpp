// Velmora: switches the look of the Orbanex model between the user's own design and the
// standard colours. The dialogue is English and German; the switch itself is in material_switch.
#include "material_switch.h"
#include "platform.h"
#include "velmora_version.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

static constexpr const char *BANNER[] = {
    "",
    "Velmora 1.0, written by the Velmora developers",
    "No web site: the guide that came with Velmora tells all",
    "",
    "Welcome to Orbanex Velmora.",
    "Press \"1\" to switch to your own Design and confirm with Enter.",
    "Press \"2\" to switch to reset to colors and confirm with Enter.",
    "",
    "",
    "Herzlich Willkommen zum Velmora fuer den Orbanex.",
    "Druecke \"1\", um dein eigenes Design auszuwaehlen und bestaetige mit Enter.",
    "Druecke  \"2\", um zu den Standardfarben zurueckzukehren und bestaetige mit Enter",
    "",
};
static constexpr char INVALIDINPUT[] = "Invalid Input";
static constexpr char NOTFOUNDTEXT[] = " was not found in Textures folder. Programm will terminate now.";
static constexpr char NOTCOPIEDTEXT[] = " could not be copied to ";
static constexpr char TERMINATETEXT[] = "Programm will terminate now.";
// The dialogue ends its lines in CR LF on every system.
static constexpr char DIALOGUELINEEND[] = "\r\n";

// The command-line forms.
static constexpr char OWNDESIGNTEXT[] = "own design";
static constexpr char STANDARDCOLOURSTEXT[] = "standard colours";
static constexpr char SWITCHEDTEXT[] = "Switched to ";
static constexpr char ALREADYTEXT[] = "Already the ";
static constexpr char KEPTTEXT[] = "Kept the earlier ";
static constexpr char ALSOINTEXT[] = "The earlier Orbanex.mtl is also in ";
static constexpr char RESTOREDTEXT[] = "Restored ";
static constexpr char NEITHERTEXT[] = "neither variant";
static constexpr char ABSENTTEXT[] = "no active material file";
static constexpr char NOMODELFOLDERTEXT[] =
    "Neither Orbanex.mtl nor a Textures folder is here: this is no model folder.";
static constexpr char NOSAVETEXT[] = "There is no save of Orbanex.mtl (Orbanex.mtl.bak, .2.bak, ...) here.";
static constexpr char NOSUCHSAVETEXT[] = " is no save of Orbanex.mtl in this folder.";
static constexpr char PRESSENTERTEXT[] = "Press Enter to close this window.";
static constexpr char UNKNOWNTEXT[] = "unknown option: ";
static constexpr char USAGE[] = "Usage: Velmora [1 | 2 | --status | --restore [SAVE] | --version | --help]";
static constexpr const char *HELP[] = {
    "Velmora " VELMORA_VERSION ": switches the Orbanex model between two material variants.",
    "Run it in the model's folder, which holds Orbanex.mtl and the Textures folder.",
    "",
    "  Velmora             asks in English and German for 1 or 2",
    "  Velmora 1           switches to your own design (Textures: _withtex.mtl)",
    "  Velmora 2           switches to the standard colours (Textures: _notex.mtl)",
    "  Velmora --status    says which look Orbanex.mtl holds: own design,",
    "                      standard colours, neither variant or no active material file",
    "  Velmora --restore   brings back the newest save of an earlier look",
    "  Velmora --restore SAVE   brings back that save, such as Orbanex.mtl.2.bak",
    "  Velmora --version   shows the version",
    "  Velmora --help, -h  shows this text",
    "",
    "A look that is in neither variant and in no save is kept before it is replaced,",
    "as Orbanex.mtl.bak, then Orbanex.mtl.2.bak and on. Saves are never removed.",
    "",
    "For scripts, for example:",
    SCRIPT_EXAMPLE,
    "",
    "Exit status:",
    "  0    done, or nothing to do; in the dialogue also a missing variant",
    "  1    not done: a variant or save is missing or could not be copied, a file",
    "       could not be read, or this is no model folder; Orbanex.mtl is unchanged",
    "  2    standard input ended before a line chose 1 or 2; nothing changed",
    "  64   the command line names an option that Velmora does not know",
    "  217  reading standard input or writing standard output failed",
};

static constexpr int EXIT_DONE = 0;
static constexpr int EXIT_NOT_DONE = 1;
static constexpr int EXIT_NO_CHOICE = 2;
static constexpr int EXIT_UNKNOWN_OPTION = 64;
static constexpr int EXIT_CONSOLE_FAILED = 217;

// The user's choice: the first byte of the line last read.
char C = 0;

// Room for any line of the dialogue; a system reason beyond it is cut short.
static constexpr std::size_t LINE_SIZE = 1024;
// Lines that carry a system's reason or a file's name are broken to fit an 80-column console.
static constexpr std::size_t LINE_WIDTH = 79;

// Appends the texts and a line end to what `buffer` holds up to `length`, and gives the new length.
static std::size_t append_line(char *buffer, std::size_t size, std::size_t length, const char *line_end,
                               std::initializer_list<const char *> texts)
{
    const std::size_t room = size - std::strlen(line_end);
    for (const char *text : texts)
        for (; *text != '\0' && length < room; ++text)
            buffer[length++] = *text;
    std::memcpy(buffer + length, line_end, std::strlen(line_end));
    return length + std::strlen(line_end);
}

// Ends the run after a console read or write that failed: the report goes to standard output or,
// when that is what failed, to standard error.
[[noreturn]] static void fail_console(std::uintptr_t operation, const char *where, const char *message,
                                      const char *line_end)
{
    char address[9] = {};
    for (int digit = 0; digit < 8; ++digit)
        address[digit] = "0123456789ABCDEF"[(operation >> (28 - 4 * digit)) & 0xFU];
    char report[4 * LINE_SIZE];
    std::size_t length =
        append_line(report, sizeof report, 0, line_end, {"An unhandled exception occurred at $", address, " :"});
    length = append_line(report, sizeof report, length, line_end, {"EInOutError : ", message});
    length = append_line(report, sizeof report, length, line_end, {"  $", address, "  ", where});
    length = append_line(report, sizeof report, length, line_end, {});
    if (!console_write(ConsoleStream::Output, report, length))
        (void)console_write(ConsoleStream::Error, report, length); // nowhere left to tell
    std::exit(EXIT_CONSOLE_FAILED);
}

// Writes a line as it is; false when the stream takes less of it.
static bool line_written(ConsoleStream stream, const char *line_end, std::initializer_list<const char *> texts)
{
    char line[LINE_SIZE];
    return console_write(stream, line, append_line(line, sizeof line, 0, line_end, texts));
}

// Writes a message as lines of at most LINE_WIDTH columns, broken at blanks; false when the stream
// takes less of it.
static bool message_written(ConsoleStream stream, const char *line_end, std::initializer_list<const char *> texts)
{
    char text[LINE_SIZE];
    const std::size_t length = append_line(text, sizeof text, 0, "", texts);
    char lines[2 * LINE_SIZE];
    std::size_t written = 0;
    for (std::size_t begin = 0; begin < length;) {
        std::size_t end = length;
        if (end - begin > LINE_WIDTH) {
            end = begin + LINE_WIDTH;
            while (end > begin && text[end] != ' ')
                --end;
            if (end == begin)
                end = begin + LINE_WIDTH; // a word longer than a line
        }
        std::memcpy(lines + written, text + begin, end - begin);
        written += end - begin;
        written = append_line(lines, sizeof lines, written, line_end, {});
        for (begin = end; begin < length && text[begin] == ' '; ++begin) {
        }
    }
    return console_write(stream, lines, written);
}

[[noreturn]] static void fail_write(ConsoleStream stream, const char *line_end)
{
    fail_console(reinterpret_cast<std::uintptr_t>(&console_write),
                 stream == ConsoleStream::Output ? "write line to standard output" : "write line to standard error",
                 "Disk Full", line_end);
}

// Writes a line of the dialogue, or ends the run.
static void write_line(std::initializer_list<const char *> texts)
{
    if (!line_written(ConsoleStream::Output, DIALOGUELINEEND, texts))
        fail_write(ConsoleStream::Output, DIALOGUELINEEND);
}

// Writes an answer of a command-line form, or ends the run.
static void write_answer(ConsoleStream stream, std::initializer_list<const char *> texts)
{
    if (!message_written(stream, FORM_LINE_END, texts))
        fail_write(stream, FORM_LINE_END);
}

// Gives the next byte of standard input; false at its end. Standard input is read in blocks, as
// buffered console input is: a line of any length costs few system calls.
static bool read_byte(char &byte)
{
    static char buffer[4096];
    static std::size_t next = 0;
    static std::size_t filled = 0;
    if (next == filled) {
        next = 0;
        const char *error = nullptr;
        const ReadStatus status = console_read(buffer, sizeof buffer, filled, error);
        if (status == ReadStatus::Failed)
            fail_console(reinterpret_cast<std::uintptr_t>(&console_read), "read line from standard input", error,
                         DIALOGUELINEEND);
        if (status == ReadStatus::End)
            return false;
    }
    byte = buffer[next++];
    return true;
}

// Reads one line and gives its first byte, which is the line end itself for an empty line. A line
// ends at LF or CR, and a LF directly after a CR belongs to that CR, even when the CR ended the
// previous line: `cr_ended_last_line` carries that across calls. False when the input ends before
// the line begins.
static bool read_line(char &first, bool &cr_ended_last_line)
{
    if (!read_byte(first))
        return false;
    if (cr_ended_last_line && first == '\n' && !read_byte(first))
        return false;
    char byte = first;
    while (byte != '\n' && byte != '\r' && read_byte(byte)) {
    }
    cr_ended_last_line = byte == '\r';
    return true;
}

// Keeps the dialogue's window open until Enter, after a switch that did not happen.
static void wait_for_enter(bool cr_ended_last_line)
{
    char ignored = 0;
    (void)read_line(ignored, cr_ended_last_line);
}

// Says why a switch did not happen: the variant is missing, or could not be copied, for the
// system's reason, which has a line of its own. False when the stream takes less of it.
static bool switch_failure_written(ConsoleStream stream, const char *line_end, const SwitchOutcome &outcome)
{
    if (outcome.result == SwitchResult::VariantMissing)
        return line_written(stream, line_end, {outcome.variant, NOTFOUNDTEXT});
    return line_written(stream, line_end, {outcome.variant, NOTCOPIEDTEXT, FOLDERMASK, ":"}) &&
           message_written(stream, line_end, {outcome.reason, "."}) && line_written(stream, line_end, {TERMINATETEXT});
}

// The dialogue: the banner, then lines until one chooses, then the switch.
static int run_dialogue()
{
    for (const char *line : BANNER)
        write_line({line});

    bool cr_ended_last_line = false;
    for (;;) {
        if (!read_line(C, cr_ended_last_line))
            return EXIT_NO_CHOICE;
        if (C == '1' || C == '2')
            break;
        write_line({INVALIDINPUT});
    }

    const SwitchOutcome outcome = switch_material(C);
    if (outcome.result == SwitchResult::Switched || outcome.result == SwitchResult::AlreadyActive)
        return EXIT_DONE;
    if (!switch_failure_written(ConsoleStream::Output, DIALOGUELINEEND, outcome))
        fail_write(ConsoleStream::Output, DIALOGUELINEEND);
    wait_for_enter(cr_ended_last_line);
    // A missing variant changes nothing and is no failure of the dialogue.
    return outcome.result == SwitchResult::VariantMissing ? EXIT_DONE : EXIT_NOT_DONE;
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

// Tells what a switch or a restore did, for shortcuts and scripts. The status tells it whether or
// not anyone reads the lines; a failure waits for Enter where a person would miss it otherwise.
static int tell_outcome(const SwitchOutcome &outcome, std::initializer_list<const char *> done)
{
    const bool switched = outcome.result == SwitchResult::Switched || outcome.result == SwitchResult::AlreadyActive;
    const bool said = switched ? message_written(ConsoleStream::Output, FORM_LINE_END, done)
                               : switch_failure_written(ConsoleStream::Error, FORM_LINE_END, outcome);
    // A save stays also when the switch then failed.
    if (said && outcome.kept_as != nullptr)
        (void)message_written(ConsoleStream::Output, FORM_LINE_END, {KEPTTEXT, FOLDERMASK, " as ", outcome.kept_as});
    return switched ? EXIT_DONE : answered(EXIT_NOT_DONE);
}

static const char *look_of(char choice)
{
    return choice == '1' ? OWNDESIGNTEXT : STANDARDCOLOURSTEXT;
}

// The switch from the command line: no banner, no question.
static int switch_at_once(char choice)
{
    C = choice;
    const SwitchOutcome outcome = switch_material(C);
    char path[VARIANT_PATH_SIZE];
    variant_path(C, path);
    const char *said = outcome.result == SwitchResult::AlreadyActive ? ALREADYTEXT : SWITCHEDTEXT;
    return tell_outcome(outcome, {said, look_of(C), " (", path, ")"});
}

static int switch_to_own_design(int, char **)
{
    return switch_at_once('1');
}

static int switch_to_standard_colours(int, char **)
{
    return switch_at_once('2');
}

// Brings back the newest save, or the one named after --restore.
static int restore(int argc, char **argv)
{
    const SwitchOutcome outcome = restore_save(argc > 2 ? argv[2] : nullptr);
    if (outcome.result == SwitchResult::NoSave) {
        (void)message_written(ConsoleStream::Error, FORM_LINE_END, {NOSAVETEXT});
        return answered(EXIT_NOT_DONE);
    }
    if (outcome.result == SwitchResult::VariantMissing) {
        (void)message_written(ConsoleStream::Error, FORM_LINE_END, {outcome.variant, NOSUCHSAVETEXT});
        return answered(EXIT_NOT_DONE);
    }
    if (outcome.result == SwitchResult::AlreadyActive)
        return tell_outcome(outcome, {FOLDERMASK, " already holds ", outcome.variant});
    const int status = tell_outcome(outcome, {RESTOREDTEXT, outcome.variant});
    if (outcome.result == SwitchResult::Switched && outcome.found_in != nullptr)
        (void)message_written(ConsoleStream::Output, FORM_LINE_END, {ALSOINTEXT, outcome.found_in});
    return status;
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
        answer = ABSENTTEXT;
        break;
    case ActiveMaterial::NoModelFolder:
        write_answer(ConsoleStream::Error, {NOMODELFOLDERTEXT});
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

static int show_version(int, char **)
{
    write_answer(ConsoleStream::Output, {"Velmora ", VELMORA_VERSION});
    return answered(EXIT_DONE);
}

static int show_help(int, char **)
{
    write_answer(ConsoleStream::Output, {USAGE});
    for (const char *line : HELP)
        write_answer(ConsoleStream::Output, {line});
    return answered(EXIT_DONE);
}

struct Form {
    const char *name;
    int (*run)(int argc, char **argv);
};

// Only the first argument can name a form.
static constexpr Form FORMS[] = {
    {"1", switch_to_own_design}, {"2", switch_to_standard_colours},
    {"--status", show_status},   {"--restore", restore},
    {"--version", show_version}, {"--help", show_help},
    {"-h", show_help},           {"/?", show_help},
};

// An argument that looks like an option and is none of ours ends the run at once, with the usage:
// a mistyped form must not start the dialogue, which would wait for input that a script never sends.
static int unknown_option(const char *option)
{
    (void)message_written(ConsoleStream::Error, FORM_LINE_END, {UNKNOWNTEXT, option});
    (void)message_written(ConsoleStream::Error, FORM_LINE_END, {USAGE});
    return EXIT_UNKNOWN_OPTION;
}

int main(int argc, char **argv)
{
    prepare_process();
    const char *first = argc > 1 ? argv[1] : "";
    for (const Form &form : FORMS) {
        if (std::strcmp(first, form.name) == 0)
            return form.run(argc, argv);
    }
    if (first[0] != '\0' && std::strchr(OPTION_LEADERS, first[0]) != nullptr)
        return unknown_option(first);
    // Anything else leaves the dialogue as it is: a file dropped on the program in Explorer arrives
    // as an argument.
    return run_dialogue();
}
