// Velmora: switches the look of the Orbanex model between the user's own design and the
// standard colours. The dialogue is English and German; the command-line forms are in command_line,
// the switch itself in material_switch.
#include "command_line.h"
#include "console_lines.h"
#include "material_switch.h"
#include "platform.h"

#include <cstdint>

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

// The user's choice: the first byte of the line last read.
char C = 0;

// Writes a line of the dialogue, or ends the run.
static void write_line(const char *line)
{
    if (!line_written(ConsoleStream::Output, DIALOGUELINEEND, {line}))
        fail_write(ConsoleStream::Output, DIALOGUELINEEND);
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

// The dialogue: the banner, then lines until one chooses, then the switch.
static int run_dialogue()
{
    for (const char *line : BANNER)
        write_line(line);

    bool cr_ended_last_line = false;
    for (;;) {
        if (!read_line(C, cr_ended_last_line))
            return EXIT_NO_CHOICE;
        if (C == '1' || C == '2')
            break;
        write_line(INVALIDINPUT);
    }

    const SwitchOutcome outcome = switch_material(C);
    if (outcome.result == SwitchResult::AlreadyActive ||
        (outcome.result == SwitchResult::Switched && outcome.reason == nullptr))
        return EXIT_DONE;
    // Switched, but a look may be lost: the player reads which before the window closes.
    if (outcome.result == SwitchResult::Switched) {
        if (!message_written(ConsoleStream::Output, DIALOGUELINEEND, {outcome.reason, "."}))
            fail_write(ConsoleStream::Output, DIALOGUELINEEND);
        wait_for_enter(cr_ended_last_line);
        return EXIT_NOT_DONE;
    }
    if (!switch_failure_written(ConsoleStream::Output, DIALOGUELINEEND, outcome))
        fail_write(ConsoleStream::Output, DIALOGUELINEEND);
    wait_for_enter(cr_ended_last_line);
    // A missing variant changes nothing and is no failure of the dialogue.
    return outcome.result == SwitchResult::VariantMissing ? EXIT_DONE : EXIT_NOT_DONE;
}

int main(int argc, char **argv)
{
    prepare_process();
    const int status = run_form(argc, argv);
    return status != NO_FORM ? status : run_dialogue();
}
