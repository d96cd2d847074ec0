// The operating system, reduced to what Velmora needs: raw console bytes, an existence test
// and a durable replace of one file by a copy of another. Every function here keeps its
// Windows and POSIX branches side by side, so that the dialogue and the switch read the same
// on both systems.
#ifndef VELMORA_PLATFORM_H
#define VELMORA_PLATFORM_H

#include <cstddef>

#ifdef _WIN32
inline constexpr char DIRECTORY_SEPARATOR = '\\';
#else
inline constexpr char DIRECTORY_SEPARATOR = '/';
#endif

enum class ConsoleStream { Output, Error };
enum class ReadStatus { Byte, End, Failed };

// Sets the console up for raw bytes, and makes a vanished reader show as a failed write.
void prepare_console();

// Writes all bytes; false when the stream takes fewer.
bool console_write(ConsoleStream stream, const char *bytes, std::size_t count);

// Gives the next byte of standard input. A broken pipe counts as the end of input. On failure,
// `error` receives the system's reason, a text that lasts until the next failing call.
ReadStatus console_read_byte(char &byte, const char *&error);

// True when `path` names something that exists and is not a directory.
bool file_is_present(const char *path);

// Replaces `target`, a file name in the working directory, by a complete copy of `source`:
// the copy is written beside `target`, flushed to disk and then renamed over it, so that
// `target` always holds either its old contents or all of `source`. On failure `target` is
// left as it was, nothing of the copy remains, and `reason` receives the system's reason, a
// text that lasts until the next failing call.
bool replace_file(const char *source, const char *target, const char *&reason);

#endif
