// A Windows helper for the tests: holds a file open for a while without delete sharing, as a virus
// scanner, an indexer or the game itself may. It says "held" once it has the file.
//   hold_file.exe PATH MILLISECONDS
#include <cstdlib>
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const HANDLE file =
        CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\r\n", 6, &written, nullptr))
        return 1;
    Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    return CloseHandle(file) ? 0 : 1;
}
