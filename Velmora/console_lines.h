// Lines on the console, for the dialogue and the command-line forms alike: built from texts, broken
// to fit an 80-column console window where they carry a file's name or a system's reason, and the
// report that ends a run whose console read or write failed. It stands on the platform layer and
// reads a switch's outcome; it calls nothing that changes a file.
#ifndef VELMORA_CONSOLE_LINES_H
#define VELMORA_CONSOLE_LINES_H

#include "material_switch.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_NOT_DONE = 1;
inline constexpr int EXIT_NO_CHOICE = 2;
inline constexpr int EXIT_UNKNOWN_OPTION = 64;
inline constexpr int EXIT_CONSOLE_FAILED = 217;

// The dialogue ends its lines in CR LF on every system.
inline constexpr char DIALOGUELINEEND[] = "\r\n";

// Ends the run after a console read or write that failed, the call `operation`: the report goes to
// standard output or, when that is what failed, to standard error.
[[noreturn]] void fail_console(std::uintptr_t operation, const char *where, const char *message, const char *line_end);

// Ends the run after a write to `stream` that it took less of.
[[noreturn]] void fail_write(ConsoleStream stream, const char *line_end);

// Writes a line as it is; false when the stream takes less of it.
bool line_written(ConsoleStream stream, const char *line_end, std::initializer_list<const char *> texts);

// Writes a message as lines of at most 79 columns, broken at blanks, where a person reads it (a
// console window, a terminal), or as one line for a program (a pipe, a file); false when the stream
// takes less of it.
bool message_written(ConsoleStream stream, const char *line_end, std::initializer_list<const char *> texts);

// Says why a switch did not happen: the variant is missing, or could not be copied, for the system's
// reason, which has a line of its own. False when the stream takes less of it.
bool switch_failure_written(ConsoleStream stream, const char *line_end, const SwitchOutcome &outcome);

#endif
