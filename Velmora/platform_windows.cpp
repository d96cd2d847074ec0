// The platform layer on Windows.
#include "platform.h"
#include "reparse_tag.h"
#include "staging_name.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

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

bool console_is_terminal(ConsoleStream stream)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(stream == ConsoleStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
                          &mode) != FALSE;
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

// True when the process's window station is the one a person sees. A scheduled task that runs
// whether the user is logged on or not, and a program that a service starts, get a window station of
// their own that nobody sees, where even a console window of their own is never shown. user32 is
// loaded only here, so that a program started without a desktop (where loading it can fail) still
// starts.
static bool window_station_is_visible()
{
    using GetStation = HWINSTA(WINAPI *)();
    using GetInformation = BOOL(WINAPI *)(HANDLE, int, PVOID, DWORD, LPDWORD);
    const HMODULE user32 = LoadLibraryA("user32.dll");
    if (user32 == nullptr)
        return false;
    // The casts go through a plain function pointer, as GetProcAddress gives any function.
    const auto get_station =
        reinterpret_cast<GetStation>(reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetProcessWindowStation")));
    const auto get_information = reinterpret_cast<GetInformation>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetUserObjectInformationA")));
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    const HWINSTA station = get_station != nullptr ? get_station() : nullptr;
    return station != nullptr && get_information != nullptr &&
           get_information(station, UOI_FLAGS, &flags, sizeof flags, &needed) && (flags.dwFlags & WSF_VISIBLE) != 0;
}

// How a launcher may start a window that no person looks at: hidden, or minimised.
static constexpr WORD UNSEEN_SHOW_STATES[] = {SW_HIDE, SW_SHOWMINIMIZED, SW_MINIMIZE, SW_SHOWMINNOACTIVE,
                                              SW_FORCEMINIMIZE};

bool console_window_is_own()
{
    // Only a person at a window can press Enter: standard input must be the console, and the
    // console must have a window that is shown, on a window station that is seen. A console that a
    // shell opened lists the shell too; one that Windows opened for a program started from Explorer
    // or a shortcut lists that program alone. Programs started by other programs often get a console
    // without a window (CREATE_NO_WINDOW), none at all (DETACHED_PROCESS), or a hidden or minimised
    // one, as a mod manager that starts its tools minimised gives.
    DWORD mode = 0;
    DWORD processes[2];
    STARTUPINFOA startup{};
    GetStartupInfoA(&startup);
    const bool started_unseen = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 &&
                                std::find(std::begin(UNSEEN_SHOW_STATES), std::end(UNSEEN_SHOW_STATES),
                                          startup.wShowWindow) != std::end(UNSEEN_SHOW_STATES);
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) && GetConsoleProcessList(processes, 2) == 1 &&
           GetConsoleWindow() != nullptr && !started_unseen && window_station_is_visible();
}

bool file_is_present(const char *path)
{
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool folder_is_present(const char *path)
{
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool entry_exists(const char *path)
{
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ||
           (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND);
}

const char *visit_folder(void (*visit)(const char *name, void *context), void *context)
{
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA("*", &found);
    if (search == INVALID_HANDLE_VALUE)
        return system_reason(GetLastError());
    do
        visit(found.cFileName, context);
    while (FindNextFileA(search, &found));
    const DWORD code = GetLastError();
    (void)FindClose(search); // only read
    return code != ERROR_NO_MORE_FILES ? system_reason(code) : nullptr;
}

static std::uint64_t joined(DWORD high, DWORD low)
{
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// A FILETIME counts 100-nanosecond steps since 1601.
static constexpr std::uint64_t STEPS_PER_SECOND = 10000000;
static constexpr std::uint64_t STEPS_BEFORE_1970 = 116444736000000000;

static std::int64_t seconds_since_1970(const FILETIME &time)
{
    const std::uint64_t steps = joined(time.dwHighDateTime, time.dwLowDateTime);
    return (static_cast<std::int64_t>(steps) - static_cast<std::int64_t>(STEPS_BEFORE_1970)) /
           static_cast<std::int64_t>(STEPS_PER_SECOND);
}

static std::int64_t steps_of(const FILETIME &time)
{
    return static_cast<std::int64_t>(joined(time.dwHighDateTime, time.dwLowDateTime));
}

static FileFacts facts_from(std::uint64_t size, const FILETIME &written, std::int64_t changed)
{
    // The file index is left out: Wine does not keep it unique.
    return {size, seconds_since_1970(written), steps_of(written), changed, 0, 0};
}

bool file_facts(const char *path, FileFacts &facts)
{
    WIN32_FILE_ATTRIBUTE_DATA information{};
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &information))
        return false;
    facts = facts_from(joined(information.nFileSizeHigh, information.nFileSizeLow), information.ftLastWriteTime,
                       steps_of(information.ftLastWriteTime));
    return true;
}

bool facts_of_open_file(FileHandle file, FileFacts &facts, const char *&reason)
{
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(file, &information) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        reason = system_reason(GetLastError());
        return false;
    }
    facts = facts_from(joined(information.nFileSizeHigh, information.nFileSizeLow), information.ftLastWriteTime,
                       basic.ChangeTime.QuadPart);
    return true;
}

static void append_digits(char *&next, unsigned value, int digits)
{
    for (int digit = digits - 1; digit >= 0; --digit, value /= 10)
        next[digit] = static_cast<char>('0' + value % 10);
    next += digits;
}

// The current time zone's rules for `year`, or nullptr for those of the current year where Windows
// knows no other (Windows Vista before its first service pack lacks the call, which is looked up).
static const TIME_ZONE_INFORMATION *rules_of_year(WORD year, TIME_ZONE_INFORMATION &zone)
{
    using ForYear = BOOL(WINAPI *)(USHORT, PDYNAMIC_TIME_ZONE_INFORMATION, LPTIME_ZONE_INFORMATION);
    const auto for_year = reinterpret_cast<ForYear>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTimeZoneInformationForYear")));
    return for_year != nullptr && for_year(year, nullptr, &zone) ? &zone : nullptr;
}

// The local time of that moment, with the time zone's rules for summer time of that moment's year: a
// zone's rules change over the years, and the current year's would give some dates an hour wrong.
void local_time_text(std::int64_t seconds, char (&text)[LOCAL_TIME_SIZE])
{
    const std::uint64_t steps = static_cast<std::uint64_t>(seconds) * STEPS_PER_SECOND + STEPS_BEFORE_1970;
    const FILETIME moment{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
    SYSTEMTIME universal{};
    SYSTEMTIME local{};
    TIME_ZONE_INFORMATION zone{};
    if (!FileTimeToSystemTime(&moment, &universal) ||
        !SystemTimeToTzSpecificLocalTime(rules_of_year(universal.wYear, zone), &universal, &local)) {
        std::memcpy(text, "0000-00-00 00:00", sizeof text);
        return;
    }
    char *next = text;
    append_digits(next, local.wYear, 4);
    *next++ = '-';
    append_digits(next, local.wMonth, 2);
    *next++ = '-';
    append_digits(next, local.wDay, 2);
    *next++ = ' ';
    append_digits(next, local.wHour, 2);
    *next++ = ':';
    append_digits(next, local.wMinute, 2);
    *next = '\0';
}

// Pipes and devices have no names in a folder on Windows: what is no file there is a folder.
const char *kind_of_entry(const char *path)
{
    return folder_is_present(path) ? "a folder" : "no regular file";
}

// Looks at what CreateFile opened: only a file on disk, and no folder. `reparse` tells whether it is
// a reparse point, and `link` whether that is a link, by its tag; any other reparse point is a file
// with a store of its own, read through its filter.
static OpenResult look_at_opened(HANDLE file, bool &reparse, bool &link, const char *&reason)
{
    FILE_ATTRIBUTE_TAG_INFO information{};
    // A type that is unknown because the call failed (a drive that went away) comes with an error;
    // one that is truly unknown, without.
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(file);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        reason = system_reason(GetLastError());
        return OpenResult::Failed;
    }
    if (type != FILE_TYPE_DISK)
        return OpenResult::NotRegular;
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &information, sizeof information)) {
        reason = system_reason(GetLastError());
        return OpenResult::Failed;
    }
    reparse = (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    link = reparse && reparse_tag_is_link(information.ReparseTag);
    if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link)
        return OpenResult::NotRegular;
    return OpenResult::Opened;
}

// Other programs may read, write, rename and remove a file that is open for reading; one that is held
// they may only read.
static constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static constexpr DWORD SHARE_WHILE_HELD = FILE_SHARE_READ;

static HANDLE open_for_reading(const char *path, bool name_itself, DWORD share)
{
    return CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN | (name_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

// The name itself is opened first, so that its reparse tag tells a link from a file. A link that is
// to be followed, and a file whose data a filter keeps (a cloud placeholder, a deduplicated or
// compressed file), are opened again the ordinary way, which reads what the link names or what the
// filter gives.
// `refused` tells that the open itself was refused for a sharing violation.
static OpenResult open_shared(const char *path, bool follow_links, DWORD share, FileHandle &file, FileFacts &facts,
                              bool &refused, const char *&reason)
{
    refused = false;
    for (bool name_itself = true;; name_itself = false) {
        file = open_for_reading(path, name_itself, share);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            refused = code == ERROR_SHARING_VIOLATION;
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                return OpenResult::Absent;
            // A folder is refused as one opens it like a file.
            if (code == ERROR_ACCESS_DENIED && folder_is_present(path))
                return OpenResult::NotRegular;
            reason = system_reason(code);
            return OpenResult::Failed;
        }
        bool reparse = false;
        bool link = false;
        OpenResult result = look_at_opened(file, reparse, link, reason);
        if (result == OpenResult::Opened && link && !name_itself)
            result = OpenResult::NotRegular; // what the link names is itself a link that was not followed
        if (result == OpenResult::Opened && link && !follow_links)
            result = OpenResult::Link;
        const bool open_again = result == OpenResult::Opened && name_itself && reparse;
        if (result == OpenResult::Opened && !open_again) {
            if (facts_of_open_file(file, facts, reason))
                return result;
            result = OpenResult::Failed;
        }
        (void)CloseHandle(file); // only opened
        // Wine cannot tell what a file is once another program has removed its name just after it
        // was opened: the name itself tells that it is gone.
        if (result == OpenResult::Failed && !entry_exists(path))
            return OpenResult::Absent;
        if (!open_again)
            return result;
    }
}

OpenResult open_regular_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts,
                             const char *&reason)
{
    bool refused = false;
    return open_shared(path, follow_links, SHARE_ALL, file, facts, refused, reason);
}

// Wine's ntdll names itself: there other programs are Linux programs too, which no share mode holds.
static bool under_wine()
{
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// A file that another program has open for writing or removing cannot be held: it is opened as any
// other, and its bytes are compared again before the rename. A hold shares no writing, so Windows
// refuses it also where only the last-write time would lag behind a write through a handle kept open.
OpenResult open_held_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts, FileHold &hold,
                          const char *&reason)
{
    hold = {};
    bool refused = false;
    const OpenResult held = open_shared(path, follow_links, SHARE_WHILE_HELD, file, facts, refused, reason);
    hold.stands = held == OpenResult::Opened && !under_wine();
    if (!refused)
        return held;
    return open_regular_file(path, follow_links, file, facts, reason);
}

// The switch closes the active file before its rename: there is nothing to read after it.
bool readable_once_replaced(FileHandle)
{
    return false;
}

OpenResult open_watched_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts, FileHold &hold,
                             const char *&reason)
{
    hold = {};
    return open_regular_file(path, follow_links, file, facts, reason);
}

bool hold_stands(const FileHold &hold, FileHandle, const char *)
{
    return hold.stands;
}

void release_hold(FileHold &hold)
{
    hold = {};
}

bool may_be_same_file(FileHandle first, FileHandle second)
{
    BY_HANDLE_FILE_INFORMATION first_information{};
    BY_HANDLE_FILE_INFORMATION second_information{};
    return !GetFileInformationByHandle(first, &first_information) ||
           !GetFileInformationByHandle(second, &second_information) ||
           (first_information.dwVolumeSerialNumber == second_information.dwVolumeSerialNumber &&
            first_information.nFileIndexHigh == second_information.nFileIndexHigh &&
            first_information.nFileIndexLow == second_information.nFileIndexLow);
}

bool surely_same_file(FileHandle, FileHandle)
{
    // Asked only of a file that an exchange of names swapped out, which never happens here; and Wine
    // does not keep file numbers unique.
    return false;
}

bool read_file_at(FileHandle file, std::uint64_t offset, char *buffer, std::size_t size, std::size_t &got,
                  const char *&reason)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(size), &count, &at) && GetLastError() != ERROR_HANDLE_EOF) {
        reason = system_reason(GetLastError());
        return false;
    }
    got = count;
    return true;
}

void close_file(FileHandle file)
{
    (void)CloseHandle(file); // only read: nothing to lose
}

static constexpr unsigned STAGING_ATTEMPTS = 100;
// How long a run waits for other programs to let go of a file it renames, and its longest pause.
static constexpr unsigned PATIENCE_MS = 5000;
static constexpr unsigned LONGEST_PAUSE_MS = 1000;

// A number for a staging name that no other run uses, now or later: this process and this moment.
static std::uint64_t unique_number()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return joined(now.dwHighDateTime, now.dwLowDateTime) ^ (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40);
}

// A run keeps its copy open without delete sharing for as long as the copy has its staging name,
// so the copy of a run that is still going cannot be deleted, and stays. A copy that a run left holds
// the look that was in place as it ended, or was being written: none needs judging.
void remove_abandoned_copies(const char *target, LookElsewhere, void *)
{
    // A copy that a folder that cannot be read hides is left to a later run.
    (void)visit_folder(
        [](const char *name, void *copies_of) {
            if (staging_form(name, static_cast<const char *>(copies_of)) != StagingForm::None)
                (void)DeleteFileA(name);
        },
        const_cast<char *>(target));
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

// Creates an empty, hidden copy beside `target` under a new staging name. It is opened for
// deletion and renaming by this handle, and shared for reading only, so that no other program can
// write, delete or rename it while this run has it; the handle reads it too, for as long as a save
// made of it holds a look that the switch counts on.
static const char *create_copy(const char *target, StagedCopy &staged)
{
    for (unsigned attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
        if (!make_staging_name(staged.name, target, unique_number()))
            break;
        staged.file = CreateFileA(staged.name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        staged.open = staged.file != INVALID_HANDLE_VALUE;
        if (staged.open)
            return nullptr;
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            staged.name[0] = '\0';
            return system_reason(code);
        }
    }
    staged.name[0] = '\0';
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

static bool set_attributes(HANDLE file, DWORD attributes)
{
    FILE_BASIC_INFO basic{}; // times of 0 stay as they are
    basic.FileAttributes = attributes;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// While it is a copy, the copy is hidden and marked for deletion: Explorer does not show it, and a
// run that is killed, or a window that is closed, leaves nothing. Some file systems (network
// redirectors among them) refuse the mark; there the copy is removed by name when the switch fails,
// and by a later run when this one is killed.
static void protect_copy(StagedCopy &staged)
{
    (void)set_attributes(staged.file, FILE_ATTRIBUTE_HIDDEN); // only how it shows
    staged.marked = mark_for_deletion(staged.file, true);
}

static bool shows_plainly(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0;
}

// Makes the copy an ordinary file, for a rename. A file system that keeps no attributes (FAT through
// FUSE under Wine) refuses to set any, and so never hid the copy: only a copy that may show as
// hidden must be shown. False, with the system's error, when the mark cannot be taken off or the
// copy would stay hidden.
static bool expose_copy(StagedCopy &staged)
{
    if (staged.marked && !mark_for_deletion(staged.file, false))
        return false;
    staged.marked = false;
    if (set_attributes(staged.file, FILE_ATTRIBUTE_NORMAL))
        return true;
    const DWORD code = GetLastError();
    if (shows_plainly(staged.file))
        return true;
    SetLastError(code);
    return false;
}

// Copies from the first byte of `from` on, whatever its position.
static bool copy_contents(HANDLE from, HANDLE to, const char *&reason)
{
    static char buffer[1 << 20];
    for (std::uint64_t offset = 0;;) {
        std::size_t got = 0;
        if (!read_file_at(from, offset, buffer, sizeof buffer, got, reason))
            return false;
        if (got == 0)
            return true;
        offset += got;
        for (DWORD done = 0, put = 0; done < got; done += put) {
            if (!WriteFile(to, buffer + done, static_cast<DWORD>(got - done), &put, nullptr)) {
                reason = system_reason(GetLastError());
                return false;
            }
            if (put == 0) {
                reason = system_reason(ERROR_WRITE_FAULT);
                return false;
            }
        }
    }
}

bool stage_copy(FileHandle source, const char *target, StagedCopy &staged, const char *&reason)
{
    FILETIME modified{};
    const char *failed = check_target(target);
    if (failed == nullptr && !GetFileTime(source, nullptr, nullptr, &modified))
        failed = system_reason(GetLastError());
    if (failed == nullptr)
        failed = create_copy(target, staged);
    if (failed == nullptr) {
        protect_copy(staged);
        // The copy carries the last-write time of what it copies, as Windows' own file copy does; a
        // file system that keeps no such time keeps the copy's own.
        if (copy_contents(source, staged.file, failed)) {
            (void)SetFileTime(staged.file, nullptr, nullptr, &modified);
            if (!FlushFileBuffers(staged.file))
                failed = system_reason(GetLastError());
        }
    }
    reason = failed;
    return failed == nullptr;
}

bool open_copy_for_reading(const StagedCopy &staged, FileHandle &reader, FileFacts &facts, const char *&reason)
{
    reader = ReOpenFile(staged.file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (reader == INVALID_HANDLE_VALUE) {
        reason = system_reason(GetLastError());
        return false;
    }
    if (facts_of_open_file(reader, facts, reason))
        return true;
    (void)CloseHandle(reader); // only opened
    return false;
}

// The copy has its staging name from the start, but a run that is killed leaves nothing while it is
// marked for deletion.
bool name_staged_copy(StagedCopy &, FileHandle, const char *, const char *&)
{
    return true;
}

// A name is on disk only once its folder is: NTFS, FAT and exFAT flush a folder through a handle
// of its own. A folder that cannot be opened for that leaves it to the file system's own schedule:
// the name itself is there.
static void flush_folder()
{
    const HANDLE folder = CreateFileA(".", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return;
    (void)FlushFileBuffers(folder);
    (void)CloseHandle(folder); // only flushed
}

// Flushing needs a handle that may write. Where Windows refuses one (a read-only file, or another
// program that holds the file and lets nobody write it), no program can be writing the file now, and
// what was written before is left to the system's own schedule.
bool flush_in_place(FileHandle file, const char *&reason)
{
    const HANDLE writable =
        ReOpenFile(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writable != INVALID_HANDLE_VALUE) {
        const bool flushed = FlushFileBuffers(writable) != FALSE;
        const DWORD code = GetLastError();
        (void)CloseHandle(writable); // only flushed
        if (!flushed) {
            reason = system_reason(code);
            return false;
        }
    } else if (GetLastError() != ERROR_ACCESS_DENIED && GetLastError() != ERROR_SHARING_VIOLATION) {
        reason = system_reason(GetLastError());
        return false;
    }
    flush_folder();
    return true;
}

// A copy that is still marked has its name until it is closed.
bool copy_name_gone(const StagedCopy &staged)
{
    return !staged.marked && GetFileAttributesA(staged.name) == INVALID_FILE_ATTRIBUTES &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Renames the open copy to `name`, a plain file name, which keeps it in its folder. `flags` are those
// of FileRenameInfoEx, or, for the ordinary rename, only whether to replace.
static constexpr DWORD REPLACE = 0x1;         // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
static constexpr DWORD POSIX_SEMANTICS = 0x2; // FILE_RENAME_FLAG_POSIX_SEMANTICS
static constexpr FILE_INFO_BY_HANDLE_CLASS RENAME_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22); // FileRenameInfoEx

static bool rename_copy(HANDLE copy, const char *name, DWORD flags)
{
    // The structure ends in the name; the rest of the buffer holds what does not fit there.
    union {
        FILE_RENAME_INFO info;
        char bytes[sizeof(FILE_RENAME_INFO) + STAGING_NAME_SIZE * sizeof(WCHAR)];
    } request{};
    const std::size_t length = std::strlen(name);
    if (length >= STAGING_NAME_SIZE) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // ReplaceIfExists and, for FileRenameInfoEx, Flags share the first member.
    std::memcpy(&request.info, &flags, sizeof flags);
    request.info.RootDirectory = nullptr;
    request.info.FileNameLength = static_cast<DWORD>(length * sizeof(WCHAR));
    WCHAR *letters = request.info.FileName;
    for (std::size_t at = 0; at < length; ++at)
        letters[at] = static_cast<WCHAR>(static_cast<unsigned char>(name[at]));
    const bool posix = (flags & POSIX_SEMANTICS) != 0;
    return SetFileInformationByHandle(copy, posix ? RENAME_EX : FileRenameInfo, &request, sizeof request) != FALSE;
}

enum class Renamed { Yes, No, Elsewhere };

// One attempt at a rename, with the copy ordinary only for the attempt itself. The system may report
// a failure for a rename that took effect (a network redirector that replays a request), and the
// handle may not know where its file went: only while the staging name is still there is the copy
// protected again, and worth another attempt. Where it is gone, what became of the copy is for the
// caller to look at, and no mark may remove it.
static Renamed rename_once(StagedCopy &staged, const char *name, DWORD flags, DWORD &code)
{
    if (!expose_copy(staged)) {
        code = GetLastError();
        return Renamed::No;
    }
    if (rename_copy(staged.file, name, flags)) {
        staged.renamed = true;
        return Renamed::Yes;
    }
    code = GetLastError();
    if (copy_name_gone(staged))
        return Renamed::Elsewhere;
    protect_copy(staged);
    return Renamed::No;
}

bool wait_for_other_programs(Patience &patience)
{
    if (patience.waited_ms >= PATIENCE_MS)
        return false;
    Sleep(patience.pause_ms);
    patience.waited_ms += patience.pause_ms;
    patience.pause_ms = patience.pause_ms * 2 < LONGEST_PAUSE_MS ? patience.pause_ms * 2 : LONGEST_PAUSE_MS;
    return true;
}

static bool held_by_another_program(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

Placed put_in_place(StagedCopy &staged, const char *target, bool, const char *&reason)
{
    DWORD code = 0;
    const Renamed renamed = rename_once(staged, target, REPLACE, code);
    if (renamed == Renamed::Yes) {
        flush_folder();
        return Placed::Done;
    }
    reason = system_reason(code);
    return renamed == Renamed::No && held_by_another_program(code) ? Placed::Held : Placed::Failed;
}

// The folder's watch: the changes that the system reported for the working directory, in order, the
// newest CHANGE_LOG_SIZE of them. A change numbered after `changes_lost_through` is known with all
// that came before it; one that the system could not report, or the log no longer has, is not.
struct FolderChange {
    DWORD action;
    char name[STAGING_NAME_SIZE]; // empty for a name that is none of the run's
};
static constexpr std::size_t CHANGE_LOG_SIZE = 256;
static FolderChange change_log[CHANGE_LOG_SIZE];
static std::uint64_t changes_seen = 0;
static std::uint64_t changes_lost_through = 0;
static constexpr DWORD WATCHED_CHANGES =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// The system's reports come into this buffer, which is kept for the next report while the watch lasts.
static DWORD change_reports[16384];
static HANDLE folder_watch = INVALID_HANDLE_VALUE;
static OVERLAPPED watch_request{};
// Ended: it was begun, and what came since may not be known.
enum class Watch { Untried, Refused, Going, Ended };
static Watch watch = Watch::Untried;

static bool ask_for_changes()
{
    (void)ResetEvent(watch_request.hEvent); // only set again by the next report
    return ReadDirectoryChangesW(folder_watch, change_reports, sizeof change_reports, FALSE, WATCHED_CHANGES, nullptr,
                                 &watch_request, nullptr) != FALSE;
}

static void end_watch()
{
    (void)CancelIo(folder_watch);
    (void)CloseHandle(folder_watch); // only watched
    folder_watch = INVALID_HANDLE_VALUE;
    watch = Watch::Ended;
}

// A file system that reports no changes (some network redirectors) refuses the watch: there nothing
// is watched, and nothing said.
static bool watch_folder()
{
    if (watch != Watch::Untried)
        return watch == Watch::Going;
    watch = Watch::Refused;
    watch_request.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (watch_request.hEvent == nullptr)
        return false;
    folder_watch = CreateFileA(".", FILE_LIST_DIRECTORY, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (folder_watch == INVALID_HANDLE_VALUE)
        return false;
    if (!ask_for_changes()) {
        (void)CloseHandle(folder_watch); // never watched
        folder_watch = INVALID_HANDLE_VALUE;
        return false;
    }
    watch = Watch::Going;
    return true;
}

static void log_change(const FILE_NOTIFY_INFORMATION &report)
{
    FolderChange &change = change_log[++changes_seen % CHANGE_LOG_SIZE];
    change.action = report.Action;
    const std::size_t length = report.FileNameLength / sizeof(WCHAR);
    std::size_t at = 0;
    for (; at < length && at + 1 < sizeof change.name; ++at) {
        const WCHAR letter = report.FileName[at];
        change.name[at] = letter < 0x80 ? static_cast<char>(letter) : '?';
    }
    change.name[at < length ? 0 : at] = '\0';
}

// Takes in what the system has reported, waiting for a report up to `wait_ms`. False where nothing
// came in that time, or the watch ended.
static bool take_changes(DWORD wait_ms)
{
    if (watch != Watch::Going)
        return false;
    const DWORD waited = WaitForSingleObject(watch_request.hEvent, wait_ms);
    if (waited == WAIT_TIMEOUT)
        return false;
    DWORD got = 0;
    if (waited != WAIT_OBJECT_0 || !GetOverlappedResult(folder_watch, &watch_request, &got, FALSE)) {
        end_watch();
        return false;
    }
    if (got == 0) // more changes than the buffer could hold
        changes_lost_through = changes_seen + 1;
    for (DWORD offset = 0; got != 0;) {
        const auto &report =
            *reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(reinterpret_cast<const char *>(change_reports) + offset);
        log_change(report);
        if (report.NextEntryOffset == 0)
            break;
        offset += report.NextEntryOffset;
    }
    if (!ask_for_changes())
        end_watch();
    return true;
}

static bool is_change(std::uint64_t number, DWORD action, const char *name)
{
    const FolderChange &change = change_log[number % CHANGE_LOG_SIZE];
    return change.action == action && lstrcmpiA(change.name, name) == 0;
}

// Waits, for as long as a hold is waited for, until the system has reported a change `action` to
// `name` after change `after`, followed at once by a change `then` to `then_name` where that is given;
// its number, or 0.
static std::uint64_t wait_for_change(std::uint64_t after, DWORD action, const char *name, DWORD then = 0,
                                     const char *then_name = nullptr)
{
    const DWORD began = GetTickCount();
    for (std::uint64_t number = after + 1;;) {
        for (; number <= changes_seen; ++number) {
            if (!is_change(number, action, name))
                continue;
            if (then == 0)
                return number;
            if (number == changes_seen)
                break; // what follows it is still to come
            if (is_change(number + 1, then, then_name))
                return number;
        }
        const DWORD waited = GetTickCount() - began;
        if (waited >= PATIENCE_MS || !take_changes(PATIENCE_MS - waited))
            return 0;
    }
}

// The run's own change to the staged copy: its last-write time set to what it is. What the system
// reported before that came before the mark.
std::uint64_t names_changed_so_far(const char *, const StagedCopy &staged)
{
    if (!watch_folder())
        return 0;
    while (take_changes(0)) {
    }
    const std::uint64_t before = changes_seen;
    FILETIME written{};
    if (staged.open && GetFileTime(staged.file, nullptr, nullptr, &written) &&
        SetFileTime(staged.file, nullptr, nullptr, &written)) {
        const std::uint64_t beacon = wait_for_change(before, FILE_ACTION_MODIFIED, staged.name);
        if (beacon != 0)
            return beacon;
    }
    return before; // what comes late counts as after the mark
}

// The rename that put the copy in place shows as the copy's old name followed by `name` as its new
// one. A file that came to `name`, or a write to it, after the mark and before that was another
// program's.
Landed changes_since(std::uint64_t mark, const char *name, const char *copy)
{
    if (watch == Watch::Untried || watch == Watch::Refused)
        return Landed::Nothing;
    const std::uint64_t renamed =
        wait_for_change(mark, FILE_ACTION_RENAMED_OLD_NAME, copy, FILE_ACTION_RENAMED_NEW_NAME, name);
    if (renamed == 0 || mark < changes_lost_through || changes_seen >= mark + CHANGE_LOG_SIZE)
        return Landed::PutInPlace; // what came in between is not known: a file may have come
    Landed landed = Landed::Nothing;
    for (std::uint64_t number = mark + 1; number < renamed; ++number) {
        if (is_change(number, FILE_ACTION_ADDED, name) || is_change(number, FILE_ACTION_RENAMED_NEW_NAME, name))
            return Landed::PutInPlace;
        if (is_change(number, FILE_ACTION_MODIFIED, name))
            landed = Landed::WrittenInPlace;
    }
    return landed;
}

bool hold_against_writers(const char *path, FileHandle &guard)
{
    guard = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return guard != INVALID_HANDLE_VALUE;
}

Placed put_in_place_while_held(StagedCopy &staged, const char *target, const char *&reason)
{
    DWORD code = 0;
    if (rename_once(staged, target, REPLACE | POSIX_SEMANTICS, code) == Renamed::Yes) {
        flush_folder();
        return Placed::Done;
    }
    reason = system_reason(code);
    return Placed::Failed;
}

void confirm_in_place(StagedCopy &staged)
{
    staged.renamed = true;
    flush_folder();
}

bool remove_exchanged(StagedCopy &, const char *&reason)
{
    reason = system_reason(ERROR_NOT_SUPPORTED); // the copy is never exchanged here
    return false;
}

// A virus scanner may open a new file as it is closed, and so hold the save's copy for a moment.
Naming name_copy(StagedCopy &staged, const char *name, const char *&reason)
{
    DWORD code = 0;
    const Renamed renamed = rename_once(staged, name, 0, code);
    if (renamed == Renamed::Yes) {
        flush_folder();
        return Naming::Named;
    }
    reason = system_reason(code);
    if (renamed == Renamed::No && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS))
        return Naming::Taken;
    return renamed == Renamed::No && held_by_another_program(code) ? Naming::Held : Naming::Failed;
}

// The copy is created sharing only reading: it is held from the start.
void hold_staged_copy(const StagedCopy &staged, FileHold &hold)
{
    hold = {};
    hold.stands = staged.open && !under_wine();
}

bool keep_copy_open(StagedCopy &staged, FileHold &, FileHandle &file, const char *&)
{
    file = staged.file;
    staged.open = false;
    return true;
}

void discard_copy(StagedCopy &staged)
{
    if (!staged.open)
        return;
    // A copy that is still marked goes as it closes; the copy was flushed, or is thrown away, so
    // closing it cannot lose anything.
    (void)CloseHandle(staged.file);
    staged.open = false;
    if (!staged.renamed && !staged.marked && staged.name[0] != '\0')
        (void)DeleteFileA(staged.name); // a copy that cannot be removed is left to a later run
}
