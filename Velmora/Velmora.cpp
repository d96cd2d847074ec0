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
static constexpr char TERMINATETEXT[] = "). Programm will terminate now.";
static constexpr char LINEEND[] = "\r\n";

// The command-line forms.
static constexpr char OWNDESIGNTEXT[] = "own design";
static constexpr char STANDARDCOLOURSTEXT[] = "standard colours";
static constexpr char SWITCHEDTEXT[] = "Switched to ";
static constexpr char KEPTTEXT[] = "Kept the earlier ";
static constexpr char NEITHERTEXT[] = "neither variant";
static constexpr char ABSENTTEXT[] = "no active material file";
static constexpr const char *HELP[] = {
    "Velmora " VELMORA_VERSION ": switches the Orbanex model between two material variants.",
    "Run it in the model's folder, which holds Orbanex.mtl and the Textures folder.",
    "",
    "  Velmora            asks in English and German for 1 (own design) or 2 (standard colours)",
    "  Velmora 1          switches to your own design (_withtex.mtl in Textures) at once",
    "  Velmora 2          switches to the standard colours (_notex.mtl in Textures) at once",
    "  Velmora --status   tells which variant Orbanex.mtl holds",
    "  Velmora --version  shows the version",
    "  Velmora --help     shows this text",
    "",
    "An Orbanex.mtl that holds neither variant is kept as Orbanex.mtl.bak (or .2.bak, .3.bak, ...)",
    "before a switch replaces it.",
    "",
    "Exit status:",
    "  0    switched; a status told; in the dialogue also a missing variant, with nothing changed",
    "  1    the variant is missing (1, 2) or could not be copied, or a file could not be read",
    "       (--status); nothing changed",
    "  2    standard input ended before a line chose 1 or 2; nothing changed",
    "  217  reading standard input or writing standard output failed; nothing changed",
};

static constexpr int EXIT_DONE = 0;
static constexpr int EXIT_NOT_DONE = 1;
static constexpr int EXIT_NO_CHOICE = 2;
static constexpr int EXIT_CONSOLE_FAILED = 217;

// The user's choice: the first byte of the line last read.
char C = 0;

// Room for any line of the dialogue; a system reason beyond it is cut short.
static constexpr std::size_t LINE_SIZE = 1024;

// Appends the texts and a line end to what `buffer` holds up to `length`, and gives the new length.
static std::size_t append_line(char *buffer, std::size_t size, std::size_t length,
                               std::initializer_list<const char *> texts)
{
    const std::size_t room = size - std::strlen(LINEEND);
    for (const char *text : texts)
        for (; *text != '\0' && length < room; ++text)
            buffer[length++] = *text;
    std::memcpy(buffer + length, LINEEND, std::strlen(LINEEND));
    return length + std::strlen(LINEEND);
}

// Ends the run after a console read or write that failed: the report goes to standard output or,
// when that is what failed, to standard error.
[[noreturn]] static void fail_console(std::uintptr_t operation, const char *where, const char *message)
{
    char address[9] = {};
    for (int digit = 0; digit < 8; ++digit)
        address[digit] = "0123456789ABCDEF"[(operation >> (28 - 4 * digit)) & 0xFU];
    char report[4 * LINE_SIZE];
    std::size_t length = append_line(report, sizeof report, 0, {"An unhandled exception occurred at $", address, " :"});
    length = append_line(report, sizeof report, length, {"EInOutError : ", message});
    length = append_line(report, sizeof report, length, {"  $", address, "  ", where});
    length = append_line(report, sizeof report, length, {});
    if (!console_write(ConsoleStream::Output, report, length))
        (void)console_write(ConsoleStream::Error, report, length); // nowhere left to tell
    std::exit(EXIT_CONSOLE_FAILED);
}

// Writes a line; false when the stream takes less of it.
static bool line_written(ConsoleStream stream, std::initializer_list<const char *> texts)
{
    char line[LINE_SIZE];
    return console_write(stream, line, append_line(line, sizeof line, 0, texts));
}

[[noreturn]] static void fail_write(ConsoleStream stream)
{
    fail_console(reinterpret_cast<std::uintptr_t>(&console_write),
                 stream == ConsoleStream::Output ? "write line to standard output" : "write line to standard error",
                 "Disk Full");
}

static void write_line(ConsoleStream stream, std::initializer_list<const char *> texts)
{
    if (!line_written(stream, texts))
        fail_write(stream);
}

static void write_line(std::initializer_list<const char *> texts)
{
    write_line(ConsoleStream::Output, texts);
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
            fail_console(reinterpret_cast<std::uintptr_t>(&console_read), "read line from standard input", error);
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

// Keeps a window that closes with the run open until Enter. A console that cannot be read ends the
// wait, as the end of its input does: the switch has been told already.
static void wait_in_window()
{
    char typed[256];
    std::size_t got = 0;
    const char *error = nullptr;
    while (console_read(typed, sizeof typed, got, error) == ReadStatus::Bytes &&
           std::memchr(typed, '\r', got) == nullptr && std::memchr(typed, '\n', got) == nullptr) {
    }
}

// Says why a switch did not happen: the variant is missing, or could not be copied. False when the
// stream takes less of it.
static bool switch_failure_written(ConsoleStream stream, const SwitchOutcome &outcome)
{
    if (outcome.result == SwitchResult::VariantMissing)
        return line_written(stream, {outcome.variant, NOTFOUNDTEXT});
    return line_written(stream, {outcome.variant, NOTCOPIEDTEXT, FOLDERMASK, " (", outcome.reason, TERMINATETEXT});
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
    if (outcome.result == SwitchResult::Switched)
        return EXIT_DONE;
    if (!switch_failure_written(ConsoleStream::Output, outcome))
        fail_write(ConsoleStream::Output);
    wait_for_enter(cr_ended_last_line);
    // A missing variant changes nothing and is no failure of the dialogue.
    return outcome.result == SwitchResult::VariantMissing ? EXIT_DONE : EXIT_NOT_DONE;
}

// "own design (Textures\_withtex.mtl)" for '1', with the system's separator; false when standard
// output takes less of it.
static bool variant_line_written(const char *before, char choice)
{
    char path[VARIANT_PATH_SIZE];
    variant_path(choice, path);
    return line_written(ConsoleStream::Output,
                        {before, choice == '1' ? OWNDESIGNTEXT : STANDARDCOLOURSTEXT, " (", path, ")"});
}

static void write_variant_line(char choice)
{
    if (!variant_line_written("", choice))
        fail_write(ConsoleStream::Output);
}

// The switch from the command line, for shortcuts and scripts: no banner, no question. A window
// that Windows opened for this run alone would close with it, so an error waits for Enter there.
static int switch_at_once(char choice)
{
    C = choice;
    const SwitchOutcome outcome = switch_material(C);
    // The status tells what the switch did, whether or not anyone reads the lines that say so.
    const bool switched = outcome.result == SwitchResult::Switched;
    const bool said =
        switched ? variant_line_written(SWITCHEDTEXT, C) : switch_failure_written(ConsoleStream::Error, outcome);
    // A save stays also when the switch then failed.
    if (said && outcome.kept_as != nullptr)
        (void)line_written(ConsoleStream::Output, {KEPTTEXT, FOLDERMASK, " as ", outcome.kept_as});
    if (switched)
        return EXIT_DONE;
    if (console_window_is_own())
        wait_in_window();
    return EXIT_NOT_DONE;
}

static int show_status()
{
    const MaterialStatus status = active_material();
    switch (status.material) {
    case ActiveMaterial::OwnDesign:
        write_variant_line('1');
        return EXIT_DONE;
    case ActiveMaterial::StandardColours:
        write_variant_line('2');
        return EXIT_DONE;
    case ActiveMaterial::Neither:
        write_line({NEITHERTEXT});
        return EXIT_DONE;
    case ActiveMaterial::Absent:
        write_line({ABSENTTEXT});
        return EXIT_DONE;
    case ActiveMaterial::Unreadable:
        break;
    }
    char path[VARIANT_PATH_SIZE];
    if (status.unreadable_variant != 0)
        variant_path(status.unreadable_variant, path);
    write_line(ConsoleStream::Error,
               {status.unreadable_variant != 0 ? path : FOLDERMASK, " could not be read (", status.reason, ")."});
    return EXIT_NOT_DONE;
}

static int show_help()
{
    for (const char *line : HELP)
        write_line({line});
    return EXIT_DONE;
}

int main(int argc, char **argv)
{
    prepare_process();
    // Only the first argument can name a form. Anything else leaves the dialogue as it is: a file
    // dropped on the program in Explorer arrives as an argument.
    const char *form = argc > 1 ? argv[1] : "";
    if (std::strcmp(form, "1") == 0 || std::strcmp(form, "2") == 0)
        return switch_at_once(form[0]);
    if (std::strcmp(form, "--status") == 0)
        return show_status();
    if (std::strcmp(form, "--version") == 0) {
        write_line({"Velmora ", VELMORA_VERSION});
        return EXIT_DONE;
    }
    if (std::strcmp(form, "--help") == 0)
        return show_help();
    return run_dialogue();
}
