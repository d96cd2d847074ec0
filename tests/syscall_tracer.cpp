// A launcher for the tests, which runs one program (one process, x86-64) under ptrace and does to
// its system calls what no seccomp filter can:
//   syscall_tracer [--fail-rename-to NAME] [--refuse-link-to NAME] [--kill-after-bytes N]
//                  [--record FILE] -- PROGRAM...
//   --fail-rename-to NAME  a rename whose new name is NAME, or ends in "/NAME", takes effect, and then
//                          reports EIO, as a network file system that replays a request may
//   --refuse-link-to NAME  a hard link whose new name is NAME, or ends in "/NAME", is refused with
//                          EMLINK, and just after that another program makes a file of that name
//   --kill-after-bytes N   kills the program with SIGKILL as soon as it has written N bytes or more
//                          into regular files
//   --record FILE          writes into FILE one line for each call that changes files or puts them on
//                          disk, with the files it touched (see write_event)
// It ends with the program's exit status, or 128 and the signal that ended it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

pid_t traced = -1;
std::string fail_rename_to;
std::string refuse_link_to;
unsigned long long kill_after_bytes = 0; // 0: never
unsigned long long written_bytes = 0;    // into regular files, so far
FILE *record = nullptr;

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "syscall_tracer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

// Reads the traced process's memory from `address` on into `into`, `count` bytes at most, or up to
// and without a zero byte with `up_to_zero`.
void read_memory(std::uint64_t address, std::size_t count, bool up_to_zero, std::string &into)
{
    const std::string memory = "/proc/" + std::to_string(traced) + "/mem";
    const int file = open(memory.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        fail("open " + memory);
    char piece[4096];
    while (into.size() < count) {
        const std::size_t wanted = std::min(sizeof piece, count - into.size());
        const ssize_t got = pread(file, piece, wanted, static_cast<off_t>(address + into.size()));
        if (got <= 0)
            break;
        const void *end = up_to_zero ? std::memchr(piece, '\0', static_cast<std::size_t>(got)) : nullptr;
        if (end != nullptr) {
            into.append(piece, static_cast<std::size_t>(static_cast<const char *>(end) - piece));
            break;
        }
        into.append(piece, static_cast<std::size_t>(got));
    }
    close(file);
}

// A string in the traced process's memory.
std::string text_at(std::uint64_t address)
{
    std::string text;
    read_memory(address, std::string::npos, true, text);
    return text;
}

// Bytes in the traced process's memory, in hexadecimal.
std::string hex_at(std::uint64_t address, std::size_t count)
{
    std::string bytes;
    read_memory(address, count, false, bytes);
    std::string hex;
    for (const char byte : bytes) {
        hex += "0123456789abcdef"[(static_cast<unsigned char>(byte) >> 4) & 0xF];
        hex += "0123456789abcdef"[static_cast<unsigned char>(byte) & 0xF];
    }
    return hex;
}

// The path that `name`, relative to `directory` (a descriptor of the traced process, or AT_FDCWD),
// has from here.
std::string path_from_here(int directory, const std::string &name)
{
    const std::string process = "/proc/" + std::to_string(traced);
    if (name.compare(0, 11, "/proc/self/") == 0)
        return process + name.substr(10);
    if (!name.empty() && name[0] == '/')
        return name;
    const std::string base =
        process + (directory == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(directory));
    return name.empty() ? base : base + "/" + name;
}

// The file behind a path, as "device:inode", or "-" when there is none.
std::string file_at(const std::string &path, bool follow = false)
{
    struct stat status {};
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0)
        return "-";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + (S_ISDIR(status.st_mode) ? "/" : "");
}

// The open file behind a descriptor of the traced process.
std::string file_of(long descriptor)
{
    return file_at("/proc/" + std::to_string(traced) + "/fd/" + std::to_string(descriptor), true);
}

// Where the next read or write of a descriptor of the traced process begins.
std::string position_of(long descriptor)
{
    const std::string information = "/proc/" + std::to_string(traced) + "/fdinfo/" + std::to_string(descriptor);
    FILE *file = std::fopen(information.c_str(), "re");
    unsigned long long position = 0;
    const bool read = file != nullptr && std::fscanf(file, "pos: %llu", &position) == 1;
    if (file != nullptr)
        std::fclose(file);
    return read ? std::to_string(position) : "-";
}

bool is_regular(long descriptor)
{
    struct stat status {};
    const std::string path = "/proc/" + std::to_string(traced) + "/fd/" + std::to_string(descriptor);
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool is_rename(long call)
{
    return call == SYS_rename || call == SYS_renameat || call == SYS_renameat2;
}

bool ends_in(const std::string &path, const std::string &name)
{
    return path == name || (path.size() > name.size() &&
                            path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) == 0);
}

// What a call looked at as it began: the files its names stood for before the call changed them.
struct Entry {
    long call = -1;
    std::uint64_t arguments[6] = {};
    std::string first;  // the first name, and its file
    std::string second; // the second name, and its file
};

// The whole path of a name of the traced process, without links in its folder's path, or the name
// itself where its folder cannot be found.
std::string whole_path(int directory, const std::string &name)
{
    const std::string path = path_from_here(directory, name);
    const std::size_t slash = path.rfind('/');
    char *folder = realpath(path.substr(0, slash).c_str(), nullptr);
    if (folder == nullptr)
        return name;
    const std::string whole = std::string(folder) + path.substr(slash);
    std::free(folder);
    return whole;
}

// A name, as its whole path, and the file it stands for.
std::string named(int directory, std::uint64_t name_address)
{
    const std::string name = text_at(name_address);
    return whole_path(directory, name) + " " + file_at(path_from_here(directory, name));
}

Entry look_at_entry(const __ptrace_syscall_info &information)
{
    Entry entry;
    entry.call = static_cast<long>(information.entry.nr);
    for (int at = 0; at < 6; ++at)
        entry.arguments[at] = information.entry.args[at];
    const auto *argument = entry.arguments;
    const auto directory = [](std::uint64_t value) { return static_cast<int>(value); };
    switch (entry.call) {
    case SYS_rename:
    case SYS_link:
        entry.first = named(AT_FDCWD, argument[0]);
        entry.second = named(AT_FDCWD, argument[1]);
        break;
    case SYS_renameat:
    case SYS_renameat2:
        entry.first = named(directory(argument[0]), argument[1]);
        entry.second = named(directory(argument[2]), argument[3]);
        break;
    case SYS_linkat:
        // With AT_EMPTY_PATH, the file is the descriptor's own.
        entry.first = (argument[4] & AT_EMPTY_PATH) != 0 && text_at(argument[1]).empty()
                          ? "- " + file_of(static_cast<long>(argument[0]))
                          : text_at(argument[1]) + " " +
                                file_at(path_from_here(directory(argument[0]), text_at(argument[1])),
                                        (argument[4] & AT_SYMLINK_FOLLOW) != 0);
        entry.second = named(directory(argument[2]), argument[3]);
        break;
    case SYS_unlink:
    case SYS_open:
    case SYS_creat:
        entry.first = named(AT_FDCWD, argument[0]);
        break;
    case SYS_openat:
        entry.first = named(directory(argument[0]), argument[1]);
        break;
    case SYS_unlinkat:
        entry.first = named(directory(argument[0]), argument[1]);
        break;
    case SYS_copy_file_range:
    case SYS_sendfile:
    case SYS_write:
    case SYS_pwrite64:
    case SYS_ftruncate:
    case SYS_fsync:
    case SYS_fdatasync:
        entry.first = file_of(static_cast<long>(entry.call == SYS_sendfile ? argument[1] : argument[0]));
        if (entry.call == SYS_copy_file_range)
            entry.second = file_of(static_cast<long>(argument[2]));
        if (entry.call == SYS_sendfile)
            entry.second = file_of(static_cast<long>(argument[0]));
        if (entry.call == SYS_pwrite64)
            entry.second = std::to_string(argument[3]);
        if (entry.call == SYS_write)
            entry.second = position_of(static_cast<long>(argument[0]));
        break;
    default:
        break;
    }
    return entry;
}

// Writes one line of the record, after the moment of writing in nanoseconds of the monotonic clock,
// by which the records of several processes merge into one.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...)
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(record, "%lld ", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(record, format, arguments);
    va_end(arguments);
}

// One line for a call that changes files or puts them on disk, once it has ended with `result`:
//   create NAME FILE               a new file, with the new name NAME, or without a name ("-")
//                                  (NAME here and below is a whole path)
//   open NAME FILE FLAGS           a file that was there, opened for writing (FLAGS in hexadecimal)
//   data FROM TO BYTES             BYTES copied from the file FROM to the end of the file TO
//   write FILE OFFSET BYTES        the program's own BYTES (hexadecimal) written at OFFSET in FILE
//   truncate FILE BYTES
//   link NAME FILE                 FILE given the new name NAME
//   rename FROM FILE TO REPLACED FLAGS   the name FROM of FILE moved to TO, which was REPLACED ("-")
//   unlink NAME FILE
//   flush FILE                     fsync or fdatasync of a file or, for a folder (FILE ends in "/"),
//                                  of its names
//   sync
// FILE is "device:inode". Each line begins with its moment (see say). Calls that failed are left out; a rename that
// took effect and reported a failure is written as a rename, with "reported EIO" after it.
void write_event(const Entry &entry, long result, bool faked)
{
    if (record == nullptr || (result < 0 && !faked))
        return;
    const auto *argument = entry.arguments;
    switch (entry.call) {
    case SYS_openat:
    case SYS_open:
    case SYS_creat: {
        const bool at = entry.call == SYS_openat;
        const long flags =
            entry.call == SYS_creat ? O_CREAT | O_WRONLY | O_TRUNC : static_cast<long>(argument[at ? 2 : 1]);
        if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) == 0)
            return;
        const std::string name = entry.first.substr(0, entry.first.rfind(' '));
        if ((flags & O_TMPFILE) == O_TMPFILE)
            say("create - %s\n", file_of(result).c_str());
        else if (entry.first.substr(entry.first.rfind(' ') + 1) == "-")
            say("create %s %s\n", name.c_str(), file_of(result).c_str());
        else
            say("open %s %s %lx\n", name.c_str(), file_of(result).c_str(), flags);
        return;
    }
    case SYS_copy_file_range:
    case SYS_sendfile:
        if (result > 0)
            say("data %s %s %ld\n", entry.first.c_str(), entry.second.c_str(), result);
        return;
    case SYS_write:
    case SYS_pwrite64:
        if (entry.first != "-" && entry.first.back() != '/' && argument[0] > 2)
            say("write %s %s %s\n", entry.first.c_str(), entry.second.c_str(),
                hex_at(argument[1], static_cast<std::size_t>(result)).c_str());
        return;
    case SYS_ftruncate:
        say("truncate %s %lu\n", entry.first.c_str(), static_cast<unsigned long>(argument[1]));
        return;
    case SYS_link:
    case SYS_linkat: {
        const std::string file = entry.first.substr(entry.first.rfind(' ') + 1);
        say("link %s %s\n", entry.second.substr(0, entry.second.rfind(' ')).c_str(), file.c_str());
        return;
    }
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
        say("rename %s %s %lx%s\n", entry.first.c_str(), entry.second.c_str(),
            entry.call == SYS_renameat2 ? static_cast<unsigned long>(argument[4]) : 0UL, faked ? " reported EIO" : "");
        return;
    case SYS_unlink:
    case SYS_unlinkat:
        say("unlink %s\n", entry.first.c_str());
        return;
    case SYS_fsync:
    case SYS_fdatasync:
        say("flush %s\n", entry.first.c_str());
        return;
    case SYS_sync:
    case SYS_syncfs:
        say("sync\n");
        return;
    default:
        return;
    }
}

// Changes the register that holds the number of the call at its beginning (`orig_rax`), or its
// result at its end (`rax`).
void set_register(unsigned long long user_regs_struct::*which, long value)
{
    user_regs_struct registers{};
    if (ptrace(PTRACE_GETREGS, traced, nullptr, &registers) != 0)
        fail("PTRACE_GETREGS");
    registers.*which = static_cast<unsigned long long>(value);
    if (ptrace(PTRACE_SETREGS, traced, nullptr, &registers) != 0)
        fail("PTRACE_SETREGS");
}

bool is_link(long call)
{
    return call == SYS_link || call == SYS_linkat;
}

// The new name of a link or a rename, as the call gave it.
std::string new_name(const Entry &entry)
{
    return entry.second.substr(0, entry.second.rfind(' '));
}

// Another program takes the name: a file of its own.
void take_name(const Entry &entry)
{
    const int directory = entry.call == SYS_link ? AT_FDCWD : static_cast<int>(entry.arguments[2]);
    const std::string path = path_from_here(directory, new_name(entry));
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    static const char TAKEN[] = "taken by another program\n";
    if (file < 0 || write(file, TAKEN, sizeof TAKEN - 1) != static_cast<ssize_t>(sizeof TAKEN - 1))
        fail("making " + path);
    close(file);
}

int trace()
{
    Entry entry;
    int delivered = 0;
    for (;;) {
        // A program that has just been killed cannot be resumed: it is only waited for.
        if (ptrace(PTRACE_SYSCALL, traced, nullptr, delivered) != 0 && errno != ESRCH)
            fail("PTRACE_SYSCALL");
        delivered = 0;
        int status = 0;
        if (waitpid(traced, &status, 0) != traced)
            fail("waitpid");
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        if (!WIFSTOPPED(status))
            continue;
        if (status >> 16 != 0)
            continue; // the stop after the program began, which is no signal for it
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            delivered = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info information{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, traced, sizeof information, &information) <= 0)
            fail("PTRACE_GET_SYSCALL_INFO");
        if (information.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entry = look_at_entry(information);
            // A call numbered -1 does not happen.
            if (is_link(entry.call) && !refuse_link_to.empty() && ends_in(new_name(entry), refuse_link_to))
                set_register(&user_regs_struct::orig_rax, -1);
            continue;
        }
        if (information.op != PTRACE_SYSCALL_INFO_EXIT)
            continue;
        const long result = static_cast<long>(information.exit.rval);
        bool faked = false;
        if (is_rename(entry.call) && result == 0 && !fail_rename_to.empty() &&
            ends_in(new_name(entry), fail_rename_to)) {
            set_register(&user_regs_struct::rax, -EIO);
            faked = true;
        }
        if (is_link(entry.call) && !refuse_link_to.empty() && ends_in(new_name(entry), refuse_link_to)) {
            set_register(&user_regs_struct::rax, -EMLINK);
            take_name(entry);
            entry = Entry{};
            continue;
        }
        write_event(entry, result, faked);
        if (kill_after_bytes != 0 && (entry.call == SYS_write || entry.call == SYS_pwrite64) && result > 0 &&
            is_regular(static_cast<long>(entry.arguments[0]))) {
            written_bytes += static_cast<unsigned long long>(result);
            if (written_bytes >= kill_after_bytes)
                (void)kill(traced, SIGKILL);
        }
        entry = Entry{};
    }
}

} // namespace

int main(int argc, char **argv)
{
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        if (std::strcmp(argv[at], "--fail-rename-to") == 0 && at + 1 < argc) {
            fail_rename_to = argv[++at];
        } else if (std::strcmp(argv[at], "--refuse-link-to") == 0 && at + 1 < argc) {
            refuse_link_to = argv[++at];
        } else if (std::strcmp(argv[at], "--kill-after-bytes") == 0 && at + 1 < argc) {
            kill_after_bytes = std::strtoull(argv[++at], nullptr, 10);
        } else if (std::strcmp(argv[at], "--record") == 0 && at + 1 < argc) {
            record = std::fopen(argv[++at], "we");
            if (record == nullptr)
                fail(std::string("fopen ") + argv[at]);
        } else {
            std::fprintf(stderr,
                         "usage: syscall_tracer [--fail-rename-to NAME] [--refuse-link-to NAME] [--record FILE] "
                         "-- PROGRAM...\n");
            return 125;
        }
    }
    if (at + 1 >= argc)
        return 125;
    traced = fork();
    if (traced < 0)
        fail("fork");
    if (traced == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        raise(SIGSTOP);
        execv(argv[at + 1], argv + at + 1);
        _exit(127);
    }
    int status = 0;
    if (waitpid(traced, &status, 0) != traced || !WIFSTOPPED(status))
        fail("waitpid");
    if (ptrace(PTRACE_SETOPTIONS, traced, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0)
        fail("PTRACE_SETOPTIONS");
    const int ended = trace();
    if (record != nullptr)
        std::fclose(record);
    return ended;
}
