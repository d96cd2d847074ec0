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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
    say("usage: windows_helper.exe hold|map|launch|pipe-input|attributes|delete ...");
    return 2;
}
