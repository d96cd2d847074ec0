// A Windows helper for the tests, which does what other Windows programs do to Velmora.exe:
//   windows_helper.exe hold PATH MILLISECONDS [exclusive]
//       holds PATH open for a while without delete sharing, as a virus scanner, an indexer or the
//       game may; with "exclusive", shared with nobody. Says "held" once it has the file.
//   windows_helper.exe map PATH MILLISECONDS
//       maps PATH into memory for a while and closes its handle, as games do with their assets: the
//       file can be opened for deletion, but no name of it can be renamed over or removed. Says
//       "held" once it has the file.
//   windows_helper.exe launch HOW MILLISECONDS PROGRAM [ARGUMENT...]
//       starts PROGRAM as a launcher would, and says "ended N" with its exit status, or "waiting"
//       when it is still running after MILLISECONDS, or once a line on this helper's standard input
//       tells it to look (with MILLISECONDS 0), followed by the lines that its console window shows
//       (and then ends it). HOW is one of:
//         new-console           a console window of its own, as from a shortcut or Explorer
//         new-console-hidden    the same, with its window hidden (SW_HIDE)
//         new-console-minimized the same, minimised without being made active
//                               (SW_SHOWMINNOACTIVE), as a shortcut set to "Run: Minimized" starts it
//         new-console-minimized-active   the same, minimised and active (SW_SHOWMINIMIZED)
//         new-console-minimize  the same, minimised, the next window made active (SW_MINIMIZE)
//         new-console-piped     the same, with standard input a pipe that stays open
//         no-window             a console without a window (CREATE_NO_WINDOW)
//         detached              no console and no standard handles (DETACHED_PROCESS)
//         shared-console        this helper's own new console, which both then share
//         hidden-station        a console window of its own on a new window station, which nobody
//                               sees, as a scheduled task that runs whether the user is logged on
//                               or not, or a program that a service starts, gets
//   windows_helper.exe pipe-input PROGRAM [ARGUMENT...]
//       starts PROGRAM with standard input a Windows pipe (CreatePipe), writes into it what this
//       helper reads from its own standard input, and closes it; ends with PROGRAM's exit status.
//   windows_helper.exe attributes PATH
//       says the file attributes of PATH, in hexadecimal.
//   windows_helper.exe delete PATH
//       tries to delete PATH, as another program may, and says "deleted" or "error N".
//   windows_helper.exe fail-calls PLAN INPUT PROGRAM [ARGUMENT...]
//       runs PROGRAM once for each line of PLAN, one run after another, so that the Nth of its own
//       calls of the file and console functions of CALLS (counted from 1; 0: none) fails with a
//       Windows error, as a disk, a share or a console that fails would make it fail. Each line
//       holds N, the error, the folder to run in and a path RECORDS, separated by tabs, in UTF-8.
//       The run's standard input is the file INPUT; its standard output and error go to
//       RECORDS.out and RECORDS.err, its exit status to RECORDS.status (-1 where it hung and was
//       ended), and to RECORDS.log a line for each such call it makes: the function's name, the
//       path by which the program called it (the return addresses into the program found on the
//       stack as it was called, in hexadecimal, separated by commas, its own first), and " failed"
//       for the failed one. The calls are PROGRAM's own, through its import table, which this
//       helper points at code of its own once Windows has filled it, before PROGRAM begins: the
//       program is the very file that ships. A run costs a start of PROGRAM alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <windows.h>

namespace {

void say(const std::string &text)
{
    const std::string line = text + "\r\n";
    DWORD written = 0;
    (void)WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

int fail(const char *what)
{
    say(std::string("windows_helper: ") + what + " failed with error " + std::to_string(GetLastError()));
    return 3;
}

// The command line for PROGRAM and its arguments, each in quotes.
std::string command_line(int count, char **words)
{
    std::string line;
    for (int at = 0; at < count; ++at)
        line += std::string(at > 0 ? " " : "") + "\"" + words[at] + "\"";
    return line;
}

int hold(const char *path, DWORD milliseconds, bool exclusive)
{
    const HANDLE file = CreateFileA(path, GENERIC_READ, exclusive ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("CreateFileA");
    say("held");
    Sleep(milliseconds);
    return CloseHandle(file) ? 0 : 1;
}

int map(const char *path, DWORD milliseconds)
{
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("CreateFileA");
    const HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr || MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) == nullptr)
        return fail("MapViewOfFile");
    (void)CloseHandle(file);
    say("held");
    Sleep(milliseconds);
    return 0;
}

// Says the lines that the console window of process `id` shows, up to its cursor, each without the
// blanks that fill it to the window's width.
void say_screen(DWORD id)
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    (void)FreeConsole();
    if (!AttachConsole(id))
        return;
    const HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &information))
        return;
    (void)SetStdHandle(STD_OUTPUT_HANDLE, output);
    for (SHORT row = 0; row < information.dwCursorPosition.Y; ++row) {
        std::string line(static_cast<std::size_t>(information.dwSize.X), ' ');
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterA(screen, line.data(), static_cast<DWORD>(line.size()), COORD{0, row}, &got))
            return;
        line.resize(got);
        line.erase(line.find_last_not_of(' ') + 1);
        say(line);
    }
}

// Points `startup` at a desktop on a new window station, which is not the visible WinSta0.
bool on_hidden_station(STARTUPINFOA &startup)
{
    static char desktop[] = "VelmoraHiddenStation\\Default";
    const HWINSTA visible = GetProcessWindowStation();
    const HWINSTA station = CreateWindowStationA("VelmoraHiddenStation", 0, WINSTA_ALL_ACCESS, nullptr);
    // A desktop is made on the process's own window station.
    if (station == nullptr || !SetProcessWindowStation(station) ||
        CreateDesktopA("Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr) == nullptr ||
        !SetProcessWindowStation(visible))
        return false;
    startup.lpDesktop = desktop;
    return true;
}

// Reads standard input up to its first line, or its end.
DWORD WINAPI read_a_line(void *)
{
    char letter = '\0';
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &letter, 1, &got, nullptr) && got == 1 && letter != '\n') {
    }
    return 0;
}

// True when the process is still running after `milliseconds`, or, for 0, once standard input tells
// this helper to look, or ends.
bool waits_for(HANDLE process, DWORD milliseconds)
{
    if (milliseconds != 0)
        return WaitForSingleObject(process, milliseconds) == WAIT_TIMEOUT;
    const HANDLE told = CreateThread(nullptr, 0, read_a_line, nullptr, 0, nullptr);
    if (told == nullptr)
        return WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0;
    const HANDLE events[] = {process, told};
    (void)WaitForMultipleObjects(2, events, FALSE, INFINITE);
    return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

int launch(const std::string &how, DWORD milliseconds, std::string line)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    DWORD flags = 0;
    BOOL inherit = FALSE;
    HANDLE input_end = nullptr;
    // The windows of its own that start unseen, and how they start.
    struct ShownAs {
        const char *how;
        WORD show;
    };
    static constexpr ShownAs SHOWN_AS[] = {{"new-console-hidden", SW_HIDE},
                                           {"new-console-minimized", SW_SHOWMINNOACTIVE},
                                           {"new-console-minimized-active", SW_SHOWMINIMIZED},
                                           {"new-console-minimize", SW_MINIMIZE}};
    const ShownAs *unseen = nullptr;
    for (const ShownAs &shown : SHOWN_AS)
        unseen = how == shown.how ? &shown : unseen;
    if (unseen != nullptr) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = unseen->show;
        flags = CREATE_NEW_CONSOLE;
    } else if (how == "new-console" || how == "new-console-piped") {
        flags = CREATE_NEW_CONSOLE;
    } else if (how == "no-window") {
        flags = CREATE_NO_WINDOW;
    } else if (how == "detached") {
        flags = DETACHED_PROCESS;
    } else if (how == "shared-console") {
        // AllocConsole gives this helper's standard handles to the new console; the tests read the
        // old ones.
        const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        if (!FreeConsole() || !AllocConsole())
            return fail("AllocConsole");
        (void)SetStdHandle(STD_OUTPUT_HANDLE, output);
        (void)SetStdHandle(STD_ERROR_HANDLE, error);
    } else if (how == "hidden-station") {
        flags = CREATE_NEW_CONSOLE;
        if (!on_hidden_station(startup))
            return fail("CreateWindowStationA");
    } else {
        say("windows_helper: unknown way to launch: " + how);
        return 2;
    }
    if (how == "new-console-piped") {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE read_end = nullptr;
        if (!CreatePipe(&read_end, &input_end, &inheritable, 0) ||
            !SetHandleInformation(input_end, HANDLE_FLAG_INHERIT, 0))
            return fail("CreatePipe");
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = read_end;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        inherit = TRUE;
    }
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, &startup, &started))
        return fail("CreateProcessA");
    if (waits_for(started.hProcess, milliseconds)) {
        say("waiting");
        say_screen(started.dwProcessId);
        (void)TerminateProcess(started.hProcess, 99);
        return 0;
    }
    DWORD status = 0;
    if (!GetExitCodeProcess(started.hProcess, &status))
        return fail("GetExitCodeProcess");
    say("ended " + std::to_string(status));
    return 0;
}

int pipe_input(std::string line)
{
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0) || !SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0))
        return fail("CreatePipe");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_end;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started))
        return fail("CreateProcessA");
    (void)CloseHandle(read_end);
    DWORD written = 0;
    if (!WriteFile(write_end, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        return fail("WriteFile");
    // The writer is gone: the reader meets a broken pipe.
    (void)CloseHandle(write_end);
    DWORD status = 0;
    if (WaitForSingleObject(started.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(started.hProcess, &status))
        return fail("WaitForSingleObject");
    return static_cast<int>(status);
}

// A function of kernel32 that the program may import, what it returns where it fails, and the bytes
// of its arguments, which it takes from the stack as it returns (stdcall).
struct FailingCall {
    const char *name;
    DWORD failed_result;
    WORD argument_bytes;
};

const DWORD FAILED_HANDLE = 0xFFFFFFFF; // INVALID_HANDLE_VALUE, and INVALID_FILE_ATTRIBUTES

const FailingCall CALLS[] = {
    {"CreateFileA", FAILED_HANDLE, 28},
    {"ReOpenFile", FAILED_HANDLE, 16},
    {"ReadFile", FALSE, 20},
    {"WriteFile", FALSE, 20},
    {"FlushFileBuffers", FALSE, 4},
    {"GetFileAttributesA", FAILED_HANDLE, 4},
    {"GetFileAttributesExA", FALSE, 12},
    {"GetFileInformationByHandle", FALSE, 8},
    {"GetFileInformationByHandleEx", FALSE, 16},
    {"SetFileInformationByHandle", FALSE, 16},
    {"GetFileTime", FALSE, 16},
    {"SetFileTime", FALSE, 16},
    {"GetFileType", FILE_TYPE_UNKNOWN, 4},
    {"FindFirstFileA", FAILED_HANDLE, 8},
    {"FindNextFileA", FALSE, 8},
    {"DeleteFileA", FALSE, 4},
    {"ReadDirectoryChangesW", FALSE, 32},
    {"GetOverlappedResult", FALSE, 16},
    {"GetConsoleMode", FALSE, 8},
    {"GetConsoleProcessList", 0, 8},
};

// The program's file as bytes, and the place of an address of its image (an RVA) in them.
struct ImageFile {
    std::vector<char> bytes;
    const IMAGE_NT_HEADERS32 *headers() const
    {
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(bytes.data());
        return reinterpret_cast<const IMAGE_NT_HEADERS32 *>(bytes.data() + dos->e_lfanew);
    }
    const char *at(DWORD rva) const
    {
        const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(headers());
        for (WORD count = 0; count < headers()->FileHeader.NumberOfSections; ++count, ++section) {
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize)
                return bytes.data() + (rva - section->VirtualAddress + section->PointerToRawData);
        }
        return nullptr;
    }
};

bool read_image(const char *path, ImageFile &image)
{
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const DWORD size = GetFileSize(file, nullptr);
    image.bytes.resize(size);
    DWORD got = 0;
    const bool read = size != INVALID_FILE_SIZE && ReadFile(file, image.bytes.data(), size, &got, nullptr) &&
                      got == size && size > sizeof(IMAGE_DOS_HEADER);
    (void)CloseHandle(file);
    return read;
}

// Where each function of CALLS that the image imports has its slot in the import table, as an RVA.
std::vector<std::pair<std::size_t, DWORD>> slots_of(const ImageFile &image)
{
    std::vector<std::pair<std::size_t, DWORD>> slots;
    const IMAGE_DATA_DIRECTORY &imports = image.headers()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(image.at(imports.VirtualAddress));
         library != nullptr && library->Name != 0; ++library) {
        const auto *names = reinterpret_cast<const DWORD *>(image.at(library->OriginalFirstThunk));
        for (DWORD each = 0; names != nullptr && names[each] != 0; ++each) {
            if ((names[each] & IMAGE_ORDINAL_FLAG32) != 0)
                continue;
            const char *name = image.at(names[each]) + 2; // after the hint
            for (std::size_t call = 0; call < std::size(CALLS); ++call) {
                if (std::strcmp(name, CALLS[call].name) == 0)
                    slots.emplace_back(call, library->FirstThunk + 4 * each);
            }
        }
    }
    return slots;
}

// How many bytes of the stack each call logs, from its return address up: enough to reach the
// return addresses of the program's callers, above their locals.
constexpr DWORD STACK_LOGGED = 1024;

// The code that takes the place of each function, in the program's memory at `base`:
//   counter, failing call, error, log handle, bytes written, SetLastError, the original WriteFile,
//   the stack pointer at the call, logged byte, then each function's original address;
//   for each function: note the stack pointer; count the call; log its number (with 0x80 where it
//   fails) and the stack above the call through the original WriteFile; where it is the failing
//   call, set the error and return the failed result; else jump to the function.
class Stubs {
  public:
    Stubs(DWORD base, DWORD fail_at, DWORD error, DWORD log, DWORD set_last_error, DWORD write_file) : base_(base)
    {
        put32(0);
        put32(fail_at);
        put32(error);
        put32(log);
        put32(0);
        put32(set_last_error);
        put32(write_file);
        put32(0);
        put32(0);
        for (std::size_t call = 0; call < std::size(CALLS); ++call)
            put32(0);
        // The log: WriteFile(log, &logged, 1, &written, nullptr), then
        // WriteFile(log, stack, STACK_LOGGED, &written, nullptr), from the original.
        log_routine_ = here();
        code({0x6A, 0x00, 0x68});
        put32(base_ + WRITTEN);
        code({0x6A, 0x01, 0x68});
        put32(base_ + LOGGED);
        code({0xFF, 0x35});
        put32(base_ + LOG);
        code({0xFF, 0x15});
        put32(base_ + WRITE_FILE);
        code({0x6A, 0x00, 0x68});
        put32(base_ + WRITTEN);
        code({0x68});
        put32(STACK_LOGGED);
        code({0xFF, 0x35}); // push dword [stack]
        put32(base_ + STACK);
        code({0xFF, 0x35});
        put32(base_ + LOG);
        code({0xFF, 0x15});
        put32(base_ + WRITE_FILE);
        code({0xC3});
    }
    DWORD original_slot(std::size_t call) const { return base_ + ORIGINALS + 4 * static_cast<DWORD>(call); }
    void set_original(std::size_t call, DWORD address) { std::memcpy(&bytes_[ORIGINALS + 4 * call], &address, 4); }
    // Writes the stub of CALLS[call], and gives its address.
    DWORD stub(std::size_t call)
    {
        const DWORD start = here();
        const auto logs = [&](BYTE number) {
            code({0xC6, 0x05}); // mov byte [logged], number
            put32(base_ + LOGGED);
            code({number, 0xE8}); // call log
            put32(log_routine_ - (here() + 4));
        };
        code({0x89, 0x25}); // mov [stack], esp
        put32(base_ + STACK);
        code({0xFF, 0x05}); // inc dword [counter]
        put32(base_ + COUNTER);
        code({0xA1}); // mov eax, [counter]
        put32(base_ + COUNTER);
        code({0x3B, 0x05}); // cmp eax, [failing]
        put32(base_ + FAILING);
        code({0x0F, 0x84}); // je failing
        const std::size_t jump = bytes_.size();
        put32(0);
        logs(static_cast<BYTE>(call));
        code({0xFF, 0x25}); // jmp [original]
        put32(original_slot(call));
        const DWORD distance = here() - (base_ + static_cast<DWORD>(jump) + 4);
        std::memcpy(&bytes_[jump], &distance, 4);
        logs(static_cast<BYTE>(call | 0x80));
        code({0xFF, 0x35}); // push dword [error]
        put32(base_ + ERROR_CODE);
        code({0xFF, 0x15}); // call [SetLastError]
        put32(base_ + SET_LAST_ERROR);
        code({0xB8}); // mov eax, failed result
        put32(CALLS[call].failed_result);
        code({0xC2, static_cast<BYTE>(CALLS[call].argument_bytes & 0xFF),
              static_cast<BYTE>(CALLS[call].argument_bytes >> 8)}); // ret argument bytes
        return start;
    }
    const std::vector<BYTE> &bytes() const { return bytes_; }

  private:
    static constexpr DWORD COUNTER = 0, FAILING = 4, ERROR_CODE = 8, LOG = 12, WRITTEN = 16, SET_LAST_ERROR = 20,
                           WRITE_FILE = 24, STACK = 28, LOGGED = 32, ORIGINALS = 36;
    DWORD here() const { return base_ + static_cast<DWORD>(bytes_.size()); }
    void code(std::initializer_list<BYTE> some) { bytes_.insert(bytes_.end(), some); }
    void put32(DWORD value)
    {
        const BYTE *raw = reinterpret_cast<const BYTE *>(&value);
        bytes_.insert(bytes_.end(), raw, raw + 4);
    }
    DWORD base_;
    DWORD log_routine_ = 0;
    std::vector<BYTE> bytes_;
};

// True where `word` is an address in the program's code just after a call: a return address.
bool is_return_address(const ImageFile &image, DWORD base, DWORD word)
{
    const DWORD code_begin = base + image.headers()->OptionalHeader.BaseOfCode;
    if (word < code_begin + 6 || word >= code_begin + image.headers()->OptionalHeader.SizeOfCode)
        return false;
    const auto byte = [&](DWORD back) {
        const char *at = image.at(word - base - back);
        return at != nullptr ? static_cast<BYTE>(*at) : BYTE{0};
    };
    const auto is_call = [&](DWORD back) { return byte(back) == 0xFF && (byte(back - 1) & 0x38) == 0x10; };
    // call rel32; call through a register, a register and a byte, or an address
    return byte(5) == 0xE8 || is_call(2) || is_call(3) || is_call(6);
}

// The path by which the program made a call: the return addresses on the stack logged with it, in
// hexadecimal, its own first, then its callers', as far as the logged stack reaches. Locals that a
// caller has not written yet may hold older return addresses: the nearest addresses are the surest.
std::string call_path(const ImageFile &image, DWORD base, const char *stack)
{
    std::string path;
    for (DWORD at = 0; at + 4 <= STACK_LOGGED; at += 4) {
        DWORD word = 0;
        std::memcpy(&word, stack + at, 4);
        if (!is_return_address(image, base, word))
            continue;
        char text[10];
        std::snprintf(text, sizeof text, "%s%lx", path.empty() ? "" : ",", static_cast<unsigned long>(word));
        path += text;
    }
    return path;
}

// Reads what the program logs until it has ended, into `log`.
struct LogReading {
    HANDLE pipe;
    std::string log;
};

DWORD WINAPI read_log(void *parameter)
{
    auto *reading = static_cast<LogReading *>(parameter);
    char piece[4096];
    DWORD got = 0;
    while (ReadFile(reading->pipe, piece, sizeof piece, &got, nullptr) && got > 0)
        reading->log.append(piece, got);
    return 0;
}

// Points the program's import table at the stubs, once its imports are in place: at the first
// breakpoint, which Windows makes for a debugger once the loader has done its work and before the
// program begins. The debugger then lets go of the program.
bool fail_calls_of(const PROCESS_INFORMATION &started, const ImageFile &image, DWORD fail_at, DWORD error,
                   HANDLE log_writer, DWORD &base)
{
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    DEBUG_EVENT event{};
    for (;;) {
        if (!WaitForDebugEvent(&event, INFINITE))
            return false;
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            base = reinterpret_cast<DWORD>(event.u.CreateProcessInfo.lpBaseOfImage);
            if (event.u.CreateProcessInfo.hFile != nullptr)
                (void)CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile != nullptr) {
            (void)CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
                   event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
            break;
        } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            return false;
        }
        if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE))
            return false;
    }
    HANDLE remote_log = nullptr;
    void *memory = VirtualAllocEx(started.hProcess, nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (memory == nullptr || !DuplicateHandle(GetCurrentProcess(), log_writer, started.hProcess, &remote_log, 0, FALSE,
                                              DUPLICATE_SAME_ACCESS))
        return false;
    Stubs stubs(reinterpret_cast<DWORD>(memory), fail_at, error, reinterpret_cast<DWORD>(remote_log),
                reinterpret_cast<DWORD>(GetProcAddress(kernel32, "SetLastError")),
                reinterpret_cast<DWORD>(GetProcAddress(kernel32, "WriteFile")));
    std::vector<std::pair<DWORD, DWORD>> pointed; // slot, stub
    for (const auto &[call, slot] : slots_of(image)) {
        DWORD original = 0;
        SIZE_T got = 0;
        if (!ReadProcessMemory(started.hProcess, reinterpret_cast<void *>(base + slot), &original, 4, &got))
            return false;
        stubs.set_original(call, original);
        pointed.emplace_back(base + slot, stubs.stub(call));
    }
    SIZE_T put = 0;
    if (!WriteProcessMemory(started.hProcess, memory, stubs.bytes().data(), stubs.bytes().size(), &put))
        return false;
    for (const auto &[slot, stub] : pointed) {
        DWORD protection = 0;
        if (!VirtualProtectEx(started.hProcess, reinterpret_cast<void *>(slot), 4, PAGE_READWRITE, &protection) ||
            !WriteProcessMemory(started.hProcess, reinterpret_cast<void *>(slot), &stub, 4, &put))
            return false;
    }
    (void)DebugSetProcessKillOnExit(FALSE);
    return ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE) &&
           DebugActiveProcessStop(started.dwProcessId);
}

// `text` in UTF-16, from the code page it is in: the ANSI one of the command line, or UTF-8, in
// which the tests write their plans, whose paths lie in any TMPDIR.
std::wstring widened(const std::string &text, UINT code_page)
{
    std::wstring wide(text.size() + 1, L'\0');
    const int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                           static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return wide;
}

// Opens `path` as a standard handle the program inherits: to read, or a new file to write.
HANDLE standard_handle(const std::wstring &path, bool to_read)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return CreateFileW(path.c_str(), to_read ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inheritable, to_read ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes `bytes` as the whole of the file `path`.
bool write_file(const std::wstring &path, const std::string &bytes)
{
    const HANDLE file = standard_handle(path, false);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool whole =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    return CloseHandle(file) && whole;
}

// How long a run with a failing call may take before it is taken for hung and ended.
const DWORD RUN_HANG_GUARD_MS = 120000;

// Runs the program (`line`) in `folder` (UTF-8) so that its call `fail_at` fails with `error`, with
// `handles` as its standard input, output and error. Gives its exit status, or -1 where it hung and
// was ended, and its calls, a line each, in `names`; false, with the reason said, where the run
// could not be made.
bool run_failing(const ImageFile &image, const std::string &line, const std::string &folder, DWORD fail_at, DWORD error,
                 const HANDLE *handles, long &status, std::string &names)
{
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, FALSE};
    LogReading reading{};
    HANDLE log_writer = nullptr;
    if (!CreatePipe(&reading.pipe, &log_writer, &inherited, 0))
        return fail("CreatePipe") == 0;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles[0];
    startup.hStdOutput = handles[1];
    startup.hStdError = handles[2];
    PROCESS_INFORMATION started{};
    std::wstring command = widened(line, CP_ACP);
    const std::wstring directory = widened(folder, CP_UTF8);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                        directory.c_str(), &startup, &started))
        return fail("CreateProcessW") == 0;
    DWORD base = 0;
    if (!fail_calls_of(started, image, fail_at, error, log_writer, base)) {
        (void)TerminateProcess(started.hProcess, 3);
        return fail("pointing the program's import table at the failing calls") == 0;
    }
    (void)CloseHandle(log_writer);
    const HANDLE reader = CreateThread(nullptr, 0, read_log, &reading, 0, nullptr);
    const DWORD waited = reader != nullptr ? WaitForSingleObject(started.hProcess, RUN_HANG_GUARD_MS) : WAIT_FAILED;
    if (waited == WAIT_TIMEOUT)
        (void)TerminateProcess(started.hProcess, 3);
    DWORD exit_status = 0;
    if ((waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) || !GetExitCodeProcess(started.hProcess, &exit_status) ||
        WaitForSingleObject(reader, INFINITE) != WAIT_OBJECT_0)
        return fail("WaitForSingleObject") == 0;
    (void)CloseHandle(reader);
    (void)CloseHandle(reading.pipe);
    (void)CloseHandle(started.hThread);
    (void)CloseHandle(started.hProcess);
    status = waited == WAIT_TIMEOUT ? -1 : static_cast<long>(exit_status);
    names.clear();
    for (std::size_t at = 0; at + 1 + STACK_LOGGED <= reading.log.size(); at += 1 + STACK_LOGGED) {
        const auto number = static_cast<BYTE>(reading.log[at]);
        const auto call = static_cast<std::size_t>(number & 0x7F);
        names += std::string(call < std::size(CALLS) ? CALLS[call].name : "?") + " " +
                 call_path(image, base, reading.log.data() + at + 1) + ((number & 0x80) != 0 ? " failed\n" : "\n");
    }
    return true;
}

// The runs of the plan, one after another: each line is the call that fails, its error, the folder
// to run in and where its records go, separated by tabs.
int fail_calls(const char *plan_path, const char *input_path, const std::string &program, const std::string &line)
{
    ImageFile image;
    if (!read_image(program.c_str(), image))
        return fail("reading the program's image");
    std::ifstream plan(plan_path);
    if (!plan)
        return fail("opening the plan");
    for (std::string entry; std::getline(plan, entry);) {
        std::vector<std::string> fields;
        for (std::size_t begin = 0;;) {
            const std::size_t tab = entry.find('\t', begin);
            fields.push_back(entry.substr(begin, tab - begin));
            if (tab == std::string::npos)
                break;
            begin = tab + 1;
        }
        if (fields.size() != 4)
            return fail("reading the plan");
        const std::wstring records = widened(fields[3], CP_UTF8);
        const HANDLE handles[] = {standard_handle(widened(input_path, CP_ACP), true),
                                  standard_handle(records + L".out", false), standard_handle(records + L".err", false)};
        if (std::find(std::begin(handles), std::end(handles), INVALID_HANDLE_VALUE) != std::end(handles))
            return fail("CreateFileA");
        long status = 0;
        std::string names;
        const bool ran = run_failing(image, line, fields[2], std::strtoul(fields[0].c_str(), nullptr, 10),
                                     std::strtoul(fields[1].c_str(), nullptr, 10), handles, status, names);
        for (const HANDLE handle : handles)
            (void)CloseHandle(handle);
        if (!ran)
            return 3;
        if (!write_file(records + L".log", names) || !write_file(records + L".status", std::to_string(status)))
            return fail("writing the records");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "hold" && (argc == 4 || argc == 5))
        return hold(argv[2], std::strtoul(argv[3], nullptr, 10), argc == 5 && std::strcmp(argv[4], "exclusive") == 0);
    if (verb == "map" && argc == 4)
        return map(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (verb == "launch" && argc >= 5)
        return launch(argv[2], std::strtoul(argv[3], nullptr, 10), command_line(argc - 4, argv + 4));
    if (verb == "pipe-input" && argc >= 3)
        return pipe_input(command_line(argc - 2, argv + 2));
    if (verb == "attributes" && argc == 3) {
        const DWORD attributes = GetFileAttributesA(argv[2]);
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return fail("GetFileAttributesA");
        char text[16];
        std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(attributes));
        say(text);
        return 0;
    }
    if (verb == "delete" && argc == 3) {
        say(DeleteFileA(argv[2]) ? std::string("deleted") : "error " + std::to_string(GetLastError()));
        return 0;
    }
    if (verb == "fail-calls" && argc >= 5)
        return fail_calls(argv[2], argv[3], argv[4], command_line(argc - 4, argv + 4));
    say("usage: windows_helper.exe hold|map|launch|pipe-input|attributes|delete|fail-calls ...");
    return 2;
}
