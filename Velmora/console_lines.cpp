#include "console_lines.h"

#include <cstdlib>
#include <cstring>

static constexpr char NOTFOUNDTEXT[] = " was not found in Textures folder. Programm will terminate now.";
static constexpr char NOTCOPIEDTEXT[] = " could not be copied to ";
static constexpr char TERMINATETEXT[] = "Programm will terminate now.";

// Room for any line; a system reason beyond it is cut short.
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

void fail_console(std::uintptr_t operation, const char *where, const char *message, const char *line_end)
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

void fail_write(ConsoleStream stream, const char *line_end)
{
    fail_console(reinterpret_cast<std::uintptr_t>(&console_write),
                 stream == ConsoleStream::Output ? "write line to standard output" : "write line to standard error",
                 "Disk Full", line_end);
}

bool line_written(ConsoleStream stream, const char *line_end, std::initializer_list<const char *> texts)
{
    char line[LINE_SIZE];
    return console_write(stream, line, append_line(line, sizeof line, 0, line_end, texts));
}

bool message_written(ConsoleStream stream, const char *line_end, std::initializer_list<const char *> texts)
{
    // A program that reads a pipe or a file finds each message on one line.
    if (!console_is_terminal(stream))
        return line_written(stream, line_end, texts);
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

bool switch_failure_written(ConsoleStream stream, const char *line_end, const SwitchOutcome &outcome)
{
    if (outcome.result == SwitchResult::VariantMissing)
        return line_written(stream, line_end, {outcome.variant, NOTFOUNDTEXT});
    return line_written(stream, line_end, {outcome.variant, NOTCOPIEDTEXT, FOLDERMASK, ":"}) &&
           message_written(stream, line_end, {outcome.reason, "."}) && line_written(stream, line_end, {TERMINATETEXT});
}
