// The operating system, reduced to what Velmora needs: raw console bytes, an existence test and a
// durable replace of one file by a copy of another. platform_posix.cpp and platform_windows.cpp
// each give all of it for one system, so that the dialogue and the switch read the same on both.
#ifndef VELMORA_PLATFORM_H
#define VELMORA_PLATFORM_H

#include <cstddef>

#ifdef _WIN32
inline constexpr char DIRECTORY_SEPARATOR = '\\';
#else
inline constexpr char DIRECTORY_SEPARATOR = '/';
#endif

enum class ConsoleStream { Output, Error };
enum class ReadStatus { Bytes, End, Failed };

// Sets the process up so that every console or file failure comes back as a failed call: raw
// console bytes, and no signal for a vanished reader or an exceeded file-size limit.
void prepare_process();

// Writes all bytes; false when the stream takes fewer.
bool console_write(ConsoleStream stream, const char *bytes, std::size_t count);

// Reads what standard input has, at least one byte and up to `size`, waiting for it if need be.
// `got` is 0 at the end of input, which a broken pipe counts as. On failure `error` receives the
// system's reason, a text that lasts until the next failing call.
ReadStatus console_read(char *buffer, std::size_t size, std::size_t &got, const char *&error);

// True when the console window was opened for this process alone, as for a program started from
// a shortcut, which closes its window as it ends.
bool console_window_is_own();

// True when `path` names something that exists and is not a directory.
bool file_is_present(const char *path);

// Replaces `target`, a file name in the working directory, by a complete copy of `source`, a
// regular file: the copy is written beside `target`, flushed to disk and then renamed over it, so
// that `target` always holds either its old contents or all of `source`. A `target` that the user
// may not write is refused. On failure `target` is left as it was, nothing of the copy remains,
// and `reason` receives the system's reason, a text that lasts until the next failing call.
bool replace_file(const char *source, const char *target, const char *&reason);

#endif
