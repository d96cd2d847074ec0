// The least that a switch which decides by bytes can do, as a yardstick for the benchmark:
//   least_switch ACTIVE HELD CHOSEN
// compares ACTIVE with HELD, the variant it holds, in 1 MiB blocks to the end, and then replaces
// ACTIVE with a copy of CHOSEN: a kernel copy into a new file beside it, one fsync, the rename and
// the folder's fsync. Nothing is checked beyond what the measurement needs.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static char first[1 << 20];
static char second[1 << 20];

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const int active = open(argv[1], O_RDONLY);
    const int held = open(argv[2], O_RDONLY);
    for (off_t offset = 0;;) {
        const ssize_t got = pread(active, first, sizeof first, offset);
        if (got <= 0 || pread(held, second, sizeof second, offset) != got ||
            std::memcmp(first, second, static_cast<size_t>(got)) != 0)
            break;
        offset += got;
    }
    const std::string staged = std::string(argv[1]) + ".least";
    const int from = open(argv[3], O_RDONLY);
    const int to = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    while (copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0) > 0) {
    }
    const int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (fsync(to) != 0 || rename(staged.c_str(), argv[1]) != 0 || fsync(folder) != 0)
        return 1;
    return 0;
}
