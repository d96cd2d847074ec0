#include "platform.h"

#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The system's own words for the error of the call that just failed.
static const char *last_system_reason()
{
#ifdef _WIN32
    static char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(),
                                  0, text, sizeof text, nullptr);
    // Windows ends its messages with a full stop and a line end; ours are set in a line of their own.
    while (length > 0 && std::strchr(".\r\n ", text[length - 1]) != nullptr)
        --length;
    text[length] = '\0';
    return length > 0 ? text : "unknown system error";
#else
    return std::strerror(errno);
#endif
}

void prepare_console()
{
#ifdef _WIN32
    // The standard handles already carry raw bytes: there is no text mode to switch off.
#else
    // Without this a reader that has gone away kills the process silently; ignored, the
    // write fails with EPIPE and the run reports it. SIGPIPE is valid, so this cannot fail.
    (void)signal(SIGPIPE, SIG_IGN);
#endif
}

bool console_write(ConsoleStream stream, const char *bytes, std::size_t count)
{
#ifdef _WIN32
    const HANDLE handle = GetStdHandle(stream == ConsoleStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, static_cast<DWORD>(count), &written, nullptr) || written == 0)
            return false;
        bytes += written;
        count -= written;
    }
#else
    const int descriptor = stream == ConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    while (count > 0) {
        const ssize_t written = write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
#endif
    return true;
}

// Reads what standard input has, up to `size` bytes; `got` stays 0 at the end of input, which a
// broken pipe counts as. False when the system refuses the read.
static bool read_console(char *buffer, std::size_t size, std::size_t &got, const char *&error)
{
    got = 0;
#ifdef _WIN32
    DWORD count = 0;
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &count, nullptr)) {
        got = count;
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE)
        return true;
    error = code == ERROR_INVALID_HANDLE ? "Invalid file handle" : last_system_reason();
#else
    ssize_t count = 0;
    do
        count = read(STDIN_FILENO, buffer, size);
    while (count < 0 && errno == EINTR);
    if (count > 0)
        got = static_cast<std::size_t>(count);
    if (count >= 0 || errno == EPIPE)
        return true;
    error = errno == EBADF ? "Invalid file handle" : last_system_reason();
#endif
    return false;
}

// Standard input is read in blocks, as buffered console input is: a line of any length costs
// few system calls.
ReadStatus console_read_byte(char &byte, const char *&error)
{
    static char buffer[4096];
    static std::size_t next = 0;
    static std::size_t filled = 0;
    if (next == filled) {
        next = 0;
        if (!read_console(buffer, sizeof buffer, filled, error))
            return ReadStatus::Failed;
        if (filled == 0)
            return ReadStatus::End;
    }
    byte = buffer[next++];
    return ReadStatus::Byte;
}

bool file_is_present(const char *path)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
#else
    struct stat status {};
    return stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
#endif
}

#ifdef _WIN32

static bool flush_to_disk(const char *path)
{
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const BOOL flushed = FlushFileBuffers(file);
    const DWORD error = GetLastError();
    if (!CloseHandle(file))
        return false;
    SetLastError(error);
    return flushed != FALSE;
}

#else

constexpr unsigned STAGING_ATTEMPTS = 100;
constexpr std::size_t NAME_SIZE = 4096;

// A name for the copy beside the target: hidden, and unique to this process.
static void make_staging_name(char (&name)[NAME_SIZE], const char *target, unsigned attempt)
{
    (void)std::snprintf(name, sizeof name, ".%s.%ld-%u", target, static_cast<long>(getpid()), attempt);
}

// An empty file in the working directory to copy into. Where the file system allows it, the file
// has no name until it is complete, so that a run cut short leaves nothing behind; `staged` then
// stays empty. Elsewhere it gets a name at once.
static int open_staging_file(const char *target, char (&staged)[NAME_SIZE])
{
    const int nameless = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (nameless >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return nameless;
    for (unsigned attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
        make_staging_name(staged, target, attempt);
        const int named = open(staged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (named >= 0 || errno != EEXIST) {
            if (named < 0)
                staged[0] = '\0';
            return named;
        }
    }
    staged[0] = '\0';
    return -1;
}

// Links a complete nameless copy in under a staging name, from where a rename can put it in place.
static bool name_staging_file(int copy, const char *target, char (&staged)[NAME_SIZE])
{
    char descriptor[64];
    (void)std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", copy);
    for (unsigned attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
        make_staging_name(staged, target, attempt);
        if (linkat(AT_FDCWD, descriptor, AT_FDCWD, staged, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    staged[0] = '\0';
    return false;
}

// Copies inside the kernel. copy_file_range can share blocks on file systems that allow it;
// sendfile covers file systems and kernels where it cannot be used, including those that answer
// a first copy_file_range with 0 instead of an error.
static bool copy_contents(int from, int to)
{
    constexpr std::size_t CHUNK = std::size_t{1} << 30;
    bool range_copy = true;
    bool copied_any = false;
    for (;;) {
        const ssize_t copied =
            range_copy ? copy_file_range(from, nullptr, to, nullptr, CHUNK, 0) : sendfile(to, from, nullptr, CHUNK);
        if (copied > 0) {
            copied_any = true;
            continue;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        const bool range_copy_unusable =
            copied == 0 ? !copied_any : errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL;
        if (!range_copy || !range_copy_unusable)
            return copied == 0;
        range_copy = false;
    }
}

#endif

bool replace_file(const char *source, const char *target, const char *&reason)
{
#ifdef _WIN32
    char staged[MAX_PATH];
    if (GetTempFileNameA(".", "vlm", 0, staged) == 0) {
        reason = last_system_reason();
        return false;
    }
    // The copy takes the variant's attributes; a read-only flag among them would keep the next
    // switch from replacing the active file.
    if (CopyFileA(source, staged, FALSE) && SetFileAttributesA(staged, FILE_ATTRIBUTE_NORMAL) &&
        flush_to_disk(staged) && MoveFileExA(staged, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    reason = last_system_reason();
    // The reason kept above is the one that matters; a copy that cannot be removed is left to the user.
    (void)DeleteFileA(staged);
    return false;
#else
    const int from = open(source, O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        reason = last_system_reason();
        return false;
    }
    char staged[NAME_SIZE] = "";
    const int to = open_staging_file(target, staged);
    int error = 0;
    if (to < 0 || !copy_contents(from, to) || fsync(to) != 0 ||
        (staged[0] == '\0' && !name_staging_file(to, target, staged)))
        error = errno;
    if (to >= 0 && close(to) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(staged, target) != 0)
        error = errno;
    // The variant was only read: closing it cannot lose anything.
    (void)close(from);
    if (error == 0)
        return true;
    if (staged[0] != '\0')
        (void)unlink(staged);
    reason = std::strerror(error);
    return false;
#endif
}
