// The least that a switch which decides by bytes can do, as a yardstick for the benchmark:
//   least_switch ACTIVE HELD CHOSEN
//       compares ACTIVE with HELD, the variant it holds, in 1 MiB blocks to the end, and then
//       replaces ACTIVE with a copy of CHOSEN: a kernel copy into a new file beside it, one fsync, the
//       rename and the folder's fsync.
//   least_switch --keep ACTIVE OTHER CHOSEN SAVE
//       compares ACTIVE with both variants up to the first difference, keeps a copy of it as SAVE
//       (a kernel copy, one fsync, the rename and the folder's fsync), and then replaces ACTIVE with a
//       copy of CHOSEN as above.
// Nothing is checked beyond what the measurement needs.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static char first[1 << 20];
static char second[1 << 20];

// Compares two files in 1 MiB blocks up to the first difference; true when they are the same.
static bool same(const char *one, const char *other)
{
    const int left = open(one, O_RDONLY);
    const int right = open(other, O_RDONLY);
    for (off_t offset = 0;;) {
        const ssize_t got = pread(left, first, sizeof first, offset);
        if (got < 0 || pread(right, second, sizeof second, offset) != got ||
            std::memcmp(first, second, static_cast<size_t>(got)) != 0)
            return false;
        if (got == 0)
            return true;
        offset += got;
    }
}

// Puts a flushed copy of `source` in place of `target`, and flushes the folder.
static bool replace(const char *source, const std::string &target)
{
    const std::string staged = target + ".least";
    const int from = open(source, O_RDONLY);
    const int to = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    while (copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0) > 0) {
    }
    const int folder = open(".", O_RDONLY | O_DIRECTORY);
    return fsync(to) == 0 && rename(staged.c_str(), target.c_str()) == 0 && fsync(folder) == 0;
}

int main(int argc, char **argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--keep") == 0) {
        if (same(argv[2], argv[3]) || same(argv[2], argv[4]))
            return 1;
        return replace(argv[2], argv[5]) && replace(argv[4], argv[2]) ? 0 : 1;
    }
    if (argc != 4)
        return 2;
    (void)same(argv[1], argv[2]);
    return replace(argv[3], argv[1]) ? 0 : 1;
}
