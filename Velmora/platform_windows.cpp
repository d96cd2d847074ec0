// The platform layer on Windows.
#include "platform.h"
#include "staging_name.h"

#include <cstdint>
#include <cstring>

#include <windows.h>

// The reason for a failed call in plain English ASCII, which every console shows as it is: the
// system's own message where English messages are installed, else the error number.
static const char *system_reason(DWORD code)
{
    static char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
    // Windows ends its messages with a full stop and a line end; ours are set in a line of their own.
    while (length > 0 && std::strchr(".\r\n ", text[length - 1]) != nullptr)
        --length;
    for (DWORD at = 0; at < length; ++at) {
        if (text[at] < ' ' || text[at] > '~')
            length = 0;
    }
    if (length > 0) {
        text[length] = '\0';
        return text;
    }
    char digits[16];
    std::size_t count = 0;
    do
        digits[count++] = static_cast<char>('0' + code % 10);
    while ((code /= 10) != 0);
    std::strcpy(text, "Windows error ");
    length = static_cast<DWORD>(std::strlen(text));
    while (count > 0)
        text[length++] = digits[--count];
    text[length] = '\0';
    return text;
}

void prepare_process()
{
    // The standard handles carry raw bytes, and a failed write comes back as a failed call: there
    // is nothing to set up.
}

bool console_write(ConsoleStream stream, const char *bytes, std::size_t count)
{
    const HANDLE handle = GetStdHandle(stream == ConsoleStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, static_cast<DWORD>(count), &written, nullptr) || written == 0)
            return false;
        bytes += written;
        count -= written;
    }
    return true;
}

ReadStatus console_read(char *buffer, std::size_t size, std::size_t &got, const char *&error)
{
    got = 0;
    DWORD count = 0;
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &count, nullptr)) {
        got = count;
        return count > 0 ? ReadStatus::Bytes : ReadStatus::End;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE)
        return ReadStatus::End;
    error = code == ERROR_INVALID_HANDLE ? "Invalid file handle" : system_reason(code);
    return ReadStatus::Failed;
}

bool console_window_is_own()
{
    // A console that a shell opened lists the shell too; one that Windows opened for a program
    // started from Explorer or a shortcut lists that program alone.
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

bool file_is_present(const char *path)
{
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

static constexpr unsigned STAGING_ATTEMPTS = 100;
// How long a rename waits for other programs to let go of the active file, and its longest pause.
static constexpr DWORD RENAME_PATIENCE_MS = 5000;
static constexpr DWORD LONGEST_PAUSE_MS = 1000;

// A number for a staging name that no other run uses, now or later: this process and this moment.
static std::uint64_t unique_number()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return ticks ^ (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40);
}

// Removes the copies of `target` that killed runs left in the working directory. A run keeps its
// copy open without delete sharing for as long as the copy has a name, so the copy of a run that
// is still going cannot be deleted, and stays.
static void remove_abandoned_copies(const char *target)
{
    char pattern[STAGING_NAME_SIZE];
    if (!make_staging_name(pattern, target, 0))
        return;
    std::strcpy(std::strrchr(pattern, '.') + 1, "*");
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return; // nothing left behind, or a folder that the switch itself will find unreadable
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && is_staging_name(found.cFileName, target))
            (void)DeleteFileA(found.cFileName);
    } while (FindNextFileA(search, &found));
    (void)FindClose(search);
}

// A read-only active file was marked so by its owner, and Windows' own copy refuses to replace it:
// so does the switch, also where the system would let the rename through (Wine as root does). A
// folder in its place would be refused by the rename too, but only after waiting for it in vain.
static const char *check_target(const char *target)
{
    const DWORD attributes = GetFileAttributesA(target);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? nullptr : system_reason(code);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return system_reason(ERROR_ACCESS_DENIED);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return "The file is read-only";
    return nullptr;
}

// Opens the variant; only a file on disk is copied.
static const char *open_variant(const char *source, HANDLE &from)
{
    from =
        CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (from == INVALID_HANDLE_VALUE)
        return system_reason(GetLastError());
    return GetFileType(from) == FILE_TYPE_DISK ? nullptr : "Not a regular file";
}

// Creates an empty copy beside `target` under a new staging name. It is opened for deletion and
// renaming by this handle, and shared for reading only, so that no other program can delete or
// rename it while this run has it.
static const char *create_copy(const char *target, HANDLE &copy, char (&staged)[STAGING_NAME_SIZE])
{
    for (unsigned attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
        if (!make_staging_name(staged, target, unique_number()))
            break;
        copy = CreateFileA(staged, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (copy != INVALID_HANDLE_VALUE)
            return nullptr;
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            staged[0] = '\0';
            return system_reason(code);
        }
    }
    staged[0] = '\0';
    return system_reason(ERROR_FILE_EXISTS);
}

// While the mark is set, the system deletes the file when its last handle closes, even when the
// process is killed.
static bool mark_for_deletion(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

static bool copy_contents(HANDLE from, HANDLE to)
{
    static char buffer[1 << 20];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, buffer, sizeof buffer, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        for (DWORD done = 0, put = 0; done < got; done += put) {
            if (!WriteFile(to, buffer + done, got - done, &put, nullptr))
                return false;
            if (put == 0) {
                SetLastError(ERROR_WRITE_FAULT);
                return false;
            }
        }
    }
}

// Renames the open copy over `target`, a plain file name, which keeps it in its folder.
static bool rename_copy(HANDLE copy, const char *target)
{
    // The structure ends in the name; the rest of the buffer holds what does not fit there.
    union {
        FILE_RENAME_INFO info;
        char bytes[sizeof(FILE_RENAME_INFO) + STAGING_NAME_SIZE * sizeof(WCHAR)];
    } request{};
    const std::size_t length = std::strlen(target);
    if (length >= STAGING_NAME_SIZE) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    request.info.ReplaceIfExists = TRUE;
    request.info.RootDirectory = nullptr;
    request.info.FileNameLength = static_cast<DWORD>(length * sizeof(WCHAR));
    WCHAR *name = request.info.FileName;
    for (std::size_t at = 0; at < length; ++at)
        name[at] = static_cast<WCHAR>(static_cast<unsigned char>(target[at]));
    return SetFileInformationByHandle(copy, FileRenameInfo, &request, sizeof request) != FALSE;
}

// Another program may hold the active file open for a moment (a virus scanner, an indexer, the
// game itself): a rename that meets it is tried again, with growing pauses, for a few seconds.
static bool rename_copy_patiently(HANDLE copy, const char *target)
{
    DWORD waited = 0;
    for (DWORD pause = 10;; pause = pause * 2 < LONGEST_PAUSE_MS ? pause * 2 : LONGEST_PAUSE_MS) {
        if (rename_copy(copy, target))
            return true;
        const DWORD code = GetLastError();
        if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || waited >= RENAME_PATIENCE_MS)
            return false;
        Sleep(pause);
        waited += pause;
        SetLastError(code);
    }
}

bool replace_file(const char *source, const char *target, const char *&reason)
{
    remove_abandoned_copies(target);
    HANDLE from = INVALID_HANDLE_VALUE;
    HANDLE copy = INVALID_HANDLE_VALUE;
    char staged[STAGING_NAME_SIZE] = "";
    const char *failed = check_target(target);
    if (failed == nullptr)
        failed = open_variant(source, from);
    if (failed == nullptr)
        failed = create_copy(target, copy, staged);
    // Some file systems (network redirectors among them) refuse the mark; there the copy is removed
    // by name when the switch fails, and by the next run when this one is killed.
    const bool marked = failed == nullptr && mark_for_deletion(copy, true);
    if (failed == nullptr && (!copy_contents(from, copy) || !FlushFileBuffers(copy) ||
                              (marked && !mark_for_deletion(copy, false)) || !rename_copy_patiently(copy, target)))
        failed = system_reason(GetLastError());
    if (copy != INVALID_HANDLE_VALUE) {
        const bool removed_on_close = failed != nullptr && mark_for_deletion(copy, true);
        // The copy was flushed, or is being thrown away: closing it cannot lose anything.
        (void)CloseHandle(copy);
        if (failed != nullptr && !removed_on_close)
            (void)DeleteFileA(staged); // a copy that cannot be removed is left to the next run
    }
    if (from != INVALID_HANDLE_VALUE)
        (void)CloseHandle(from); // only read
    reason = failed;
    return failed == nullptr;
}
