// A launcher for the tests, which runs one program (one process, x86-64) under ptrace and does to
// its system calls what no seccomp filter can:
//   syscall_tracer [--fail-rename-to NAME] [--refuse-rename-to NAME] [--deny-renames-to NAME COUNT]
//                  [--take-name-after-creations N PATH] [--kill-after-bytes N] [--folder DIR]
//                  [--kill-at-call N | --kill-as-planned FILE | --act-at-call N COMMAND |
//                  --act-from-call N COMMAND |
//                  --act-as-planned FILE] [--act-before-rename-to NAME COMMAND] [--count-looks]
//                  [--record FILE [--record-actions]] -- PROGRAM...
//   --fail-rename-to NAME  a rename whose new name is NAME, or ends in "/NAME", takes effect, and then
//                          reports EIO, as a network file system that replays a request may
//   --refuse-rename-to NAME  a rename whose new name is NAME, or ends in "/NAME", does not take
//                          effect and reports EIO, and just then another program removes its old name
//   --take-name-after-creations N PATH
//                          just after the program has created its Nth new file in the folder of
//                          PATH, another program makes a file at PATH
//   --kill-after-bytes N   kills the program with SIGKILL as soon as it has written N bytes or more
//                          into regular files
//   --folder DIR           only calls on DIR and the files in it are recorded and counted
//   --kill-at-call N       kills the program with SIGKILL just after the Nth call that it records
//   --kill-as-planned FILE FILE holds "PID N": kills the process PID just after the Nth call that is
//                          recorded since PID appeared in FILE (0: never), as a Wine server's tracer
//                          kills the program that it serves
//   --record FILE          writes into FILE one line for each call that changes files or puts them on
//                          disk, with the files it touched (see event_line)
//   --count-looks          opens for reading count and are recorded too, as "look NAME FILE"
//   --act-at-call N COMMAND  just after the Nth call that it records, while the program waits,
//                          another program acts: /bin/sh runs COMMAND in the tracer's folder
//   --act-from-call N COMMAND  so, just after the Nth call and after every call that follows, as a
//                          program that writes without pause
//   --act-before-rename-to NAME COMMAND  at the entry of the first rename whose new name is NAME, or
//                          ends in "/NAME", before it takes effect, another program acts as above
//   --list-calls FILE      writes into FILE the number of each system call on a file of the --folder or
//                          below it (its variants), one a line, in the order the program makes them
//   --console-calls        the reads and writes of the program's standard input, output and error
//                          count among those calls, as the calls of its console
//   --fail-call N ERRNO    refuses the Nth such call, which then fails with ERRNO and does nothing
//   --fail-as-planned FILE FILE holds "PID N ERRNO": so, for the Nth such call since PID appeared in
//                          FILE (0: none), as a Wine server's tracer refuses a call for the program
//                          that it serves
//   --record-actions       what another program's action changed in the --folder follows it in the
//                          record: "other-unlink PATH", "other PATH FILE HEX" and "other-flushed"
//   --act-as-planned FILE  FILE holds "PID N COMMAND": acts so just after the Nth call that is
//                          recorded since PID appeared in FILE (0: never), as a Wine server's tracer
//                          acts for the program that it serves; with -N, at the entry of that call,
//                          where it is a rename
//   --deny-renames-to NAME COUNT  the first COUNT renames whose new name is NAME, or ends in
//                          "/NAME", do not take effect and report EACCES, as where another program
//                          holds the file; each is recorded, as "refused NAME". Where a plan names
//                          the runs, the first COUNT of each run
//   --user UID             the program runs as user UID (and its group of the same number), with no
//                          further groups, from a file that the tracer opens first: the tracer
//                          stays root, and reaches the folders that only root may enter
//   --wine-server          the program is a Wine server, which reads and writes only its requests
//                          and replies: a seccomp filter stops it only at the calls that can name,
//                          look at or change a file, so that it serves at nearly its own pace. It
//                          must start no process: one would find those calls failing (ENOSYS)
// It ends with the program's exit status, or 128 and the signal that ended it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <string>
#include <sys/prctl.h>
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
std::string refuse_rename_to;
std::string take_name_path;
unsigned take_name_after = 0; // creations in the folder of take_name_path; 0: never
unsigned creations = 0;
unsigned long long kill_after_bytes = 0; // 0: never
unsigned long long written_bytes = 0;    // into regular files, so far
FILE *record = nullptr;
std::string recorded_folder;    // whole path; empty: every folder
unsigned long kill_at_call = 0; // 0: never
std::string kill_plan;
pid_t planned_pid = -1;
unsigned long calls = 0; // recorded so far, or since the planned process appeared
bool count_looks = false;
bool record_actions = false;
unsigned long act_at_call = 0; // 0: never
bool act_from_then_on = false; // at every call from act_at_call on
std::string action;
bool plan_acts = false; // the plan names an action rather than a kill
std::string deny_renames_to;
std::string act_before_rename_to;
std::string action_before_rename;
unsigned denials = 0;           // for each run, where a plan names the runs
unsigned denials_left = 0;      // in this run
FILE *call_list = nullptr;      // --list-calls: the calls on the folder's files, one number a line
unsigned long fail_call = 0;    // --fail-call: the call on the folder's files to refuse; 0: none
long fail_error = 0;            // and the error it then gives
unsigned long folder_calls = 0; // calls on the folder's files so far, or since the planned process appeared
std::string fail_plan;          // --fail-as-planned
pid_t fail_planned_pid = -1;
bool wine_server = false;   // --wine-server: stopped only at the calls of FILE_CALLS
bool console_calls = false; // --console-calls: its console's reads and writes count with the folder's calls
long run_as_user = -1;      // --user; -1: the tracer's own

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

// Bytes in hexadecimal.
std::string hex_of(const std::string &bytes)
{
    std::string hex;
    for (const char byte : bytes) {
        hex += "0123456789abcdef"[(static_cast<unsigned char>(byte) >> 4) & 0xF];
        hex += "0123456789abcdef"[static_cast<unsigned char>(byte) & 0xF];
    }
    return hex;
}

// Bytes in the traced process's memory, in hexadecimal.
std::string hex_at(std::uint64_t address, std::size_t count)
{
    std::string bytes;
    read_memory(address, count, false, bytes);
    return hex_of(bytes);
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

// The path of the open file behind a descriptor of the traced process, as the system names it; a file
// without a name is named in its folder.
std::string path_of(long descriptor)
{
    const std::string link = "/proc/" + std::to_string(traced) + "/fd/" + std::to_string(descriptor);
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "-";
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

// True where the calls on the folder's files are listed or refused: their names are looked up then.
bool explores_errors()
{
    return call_list != nullptr || fail_call != 0 || !fail_plan.empty();
}

// What a call looked at as it began: the files its names stood for before the call changed them.
struct Entry {
    long call = -1;
    std::uint64_t arguments[6] = {};
    std::string first;              // the first name, and its file
    std::string second;             // the second name, and its file
    std::string old_path;           // a rename's old name, as a path from here
    std::vector<std::string> paths; // the whole paths of the names it touches, or of the file it writes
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
        entry.old_path = path_from_here(AT_FDCWD, text_at(argument[0]));
        entry.paths = {whole_path(AT_FDCWD, text_at(argument[0])), whole_path(AT_FDCWD, text_at(argument[1]))};
        break;
    case SYS_renameat:
    case SYS_renameat2:
        entry.first = named(directory(argument[0]), argument[1]);
        entry.second = named(directory(argument[2]), argument[3]);
        entry.old_path = path_from_here(directory(argument[0]), text_at(argument[1]));
        entry.paths = {whole_path(directory(argument[0]), text_at(argument[1])),
                       whole_path(directory(argument[2]), text_at(argument[3]))};
        break;
    case SYS_linkat:
        // With AT_EMPTY_PATH, the file is the descriptor's own.
        entry.first = (argument[4] & AT_EMPTY_PATH) != 0 && text_at(argument[1]).empty()
                          ? "- " + file_of(static_cast<long>(argument[0]))
                          : text_at(argument[1]) + " " +
                                file_at(path_from_here(directory(argument[0]), text_at(argument[1])),
                                        (argument[4] & AT_SYMLINK_FOLLOW) != 0);
        entry.second = named(directory(argument[2]), argument[3]);
        entry.paths = {whole_path(directory(argument[2]), text_at(argument[3]))};
        break;
    case SYS_unlink:
    case SYS_open:
    case SYS_creat:
        entry.first = named(AT_FDCWD, argument[0]);
        entry.paths = {whole_path(AT_FDCWD, text_at(argument[0]))};
        break;
    case SYS_openat:
    case SYS_unlinkat:
        entry.first = named(directory(argument[0]), argument[1]);
        // A nameless file is made in the folder that the call names: "folder/." lies in it.
        entry.paths = {whole_path(directory(argument[0]), text_at(argument[1]))};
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
        entry.paths = {path_of(static_cast<long>(argument[0]))};
        if (entry.call == SYS_copy_file_range)
            entry.paths = {path_of(static_cast<long>(argument[2]))};
        break;
    case SYS_read:
    case SYS_pread64:
    case SYS_fstat:
    case SYS_getdents64:
    case SYS_flock:
    case SYS_fcntl:
    case SYS_fchmod:
    case SYS_fchown:
        if (explores_errors())
            entry.paths = {path_of(static_cast<long>(argument[0]))};
        break;
    case SYS_newfstatat:
    case SYS_inotify_add_watch:
    case SYS_utimensat: {
        const bool by_descriptor = entry.call != SYS_inotify_add_watch && text_at(argument[1]).empty();
        if (explores_errors())
            entry.paths = {by_descriptor
                               ? path_of(static_cast<long>(argument[0]))
                               : whole_path(entry.call == SYS_inotify_add_watch ? AT_FDCWD : directory(argument[0]),
                                            text_at(argument[1]))};
        break;
    }
    default:
        break;
    }
    return entry;
}

// A line of text, as printf makes it.
__attribute__((format(printf, 1, 2))) std::string text(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        (void)std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    return line;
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
    // A server's tracer runs on while its record is read.
    (void)std::fflush(record);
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
std::string event_line(const Entry &entry, long result, bool faked)
{
    if (result < 0 && !faked)
        return "";
    const auto *argument = entry.arguments;
    switch (entry.call) {
    case SYS_openat:
    case SYS_open:
    case SYS_creat: {
        const bool at = entry.call == SYS_openat;
        const long flags =
            entry.call == SYS_creat ? O_CREAT | O_WRONLY | O_TRUNC : static_cast<long>(argument[at ? 2 : 1]);
        if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) == 0)
            return count_looks && result >= 0 ? text("look %s", entry.first.c_str()) : "";
        const std::string name = entry.first.substr(0, entry.first.rfind(' '));
        if ((flags & O_TMPFILE) == O_TMPFILE)
            return text("create - %s", file_of(result).c_str());
        if (entry.first.substr(entry.first.rfind(' ') + 1) == "-")
            return text("create %s %s", name.c_str(), file_of(result).c_str());
        return text("open %s %s %lx", name.c_str(), file_of(result).c_str(), flags);
    }
    case SYS_copy_file_range:
    case SYS_sendfile:
        return result > 0 ? text("data %s %s %ld", entry.first.c_str(), entry.second.c_str(), result) : "";
    case SYS_write:
    case SYS_pwrite64:
        if (argument[0] <= 2 || !is_regular(static_cast<long>(argument[0])))
            return "";
        return text("write %s %s %s", entry.first.c_str(), entry.second.c_str(),
                    hex_at(argument[1], static_cast<std::size_t>(result)).c_str());
    case SYS_ftruncate:
        return text("truncate %s %lu", entry.first.c_str(), static_cast<unsigned long>(argument[1]));
    case SYS_link:
    case SYS_linkat:
        return text("link %s %s", entry.second.substr(0, entry.second.rfind(' ')).c_str(),
                    entry.first.substr(entry.first.rfind(' ') + 1).c_str());
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
        return text("rename %s %s %lx%s", entry.first.c_str(), entry.second.c_str(),
                    entry.call == SYS_renameat2 ? static_cast<unsigned long>(argument[4]) : 0UL,
                    faked ? " reported EIO" : "");
    case SYS_unlink:
    case SYS_unlinkat:
        return text("unlink %s", entry.first.c_str());
    case SYS_fsync:
    case SYS_fdatasync:
        return text("flush %s", entry.first.c_str());
    case SYS_sync:
    case SYS_syncfs:
        return "sync";
    default:
        return "";
    }
}

// True when `path` lies in the folder that is recorded, or is that folder, or no folder was given.
bool in_folder(const std::string &path)
{
    if (recorded_folder.empty() || path == recorded_folder)
        return true;
    const std::size_t slash = path.rfind('/');
    return slash == recorded_folder.size() && path.compare(0, slash, recorded_folder) == 0;
}

// The regular files named in the recorded folder itself: each name's file and bytes, in hexadecimal.
std::map<std::string, std::pair<std::string, std::string>> folder_files()
{
    std::map<std::string, std::pair<std::string, std::string>> files;
    DIR *folder = opendir(recorded_folder.c_str());
    if (folder == nullptr)
        fail("reading " + recorded_folder);
    while (const dirent *entry = readdir(folder)) {
        const std::string path = recorded_folder + "/" + entry->d_name;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        std::string bytes;
        if (FILE *file = std::fopen(path.c_str(), "rbe")) {
            for (int byte = std::fgetc(file); byte != EOF; byte = std::fgetc(file))
                bytes += static_cast<char>(byte);
            std::fclose(file);
        }
        files[path] = {file_at(path), hex_of(bytes)};
    }
    closedir(folder);
    return files;
}

// True when `path` is the recorded folder or lies anywhere below it: its variants too.
bool under_folder(const std::string &path)
{
    return !recorded_folder.empty() &&
           (path == recorded_folder || path.compare(0, recorded_folder.size() + 1, recorded_folder + "/") == 0);
}

// The plan of the call to refuse, where one is given: "PID N ERRNO". A new process begins the count
// of calls anew. False where a plan is given and names none yet.
bool read_fail_plan()
{
    if (fail_plan.empty())
        return true;
    FILE *plan = std::fopen(fail_plan.c_str(), "re");
    long pid = -1;
    const bool read = plan != nullptr && std::fscanf(plan, "%ld %lu %ld", &pid, &fail_call, &fail_error) == 3;
    if (plan != nullptr)
        std::fclose(plan);
    if (read && pid != fail_planned_pid) {
        fail_planned_pid = static_cast<pid_t>(pid);
        folder_calls = 0;
    }
    return read;
}

// A read or a write of the program's standard input, output or error, where those count.
bool is_console_call(const Entry &entry)
{
    return console_calls && (entry.call == SYS_read || entry.call == SYS_write) && entry.arguments[0] <= 2;
}

// The calls that an explorer of errors makes fail, one at a time: every call on the files of the
// folder and below it, by its number among them. Listed by name, or refused, as the options say.
bool refused_as_planned(const Entry &entry)
{
    if (!explores_errors() ||
        (std::none_of(entry.paths.begin(), entry.paths.end(), under_folder) && !is_console_call(entry)) ||
        !read_fail_plan())
        return false;
    ++folder_calls;
    if (call_list != nullptr) {
        std::fprintf(call_list, "%ld\n", entry.call);
        (void)std::fflush(call_list);
    }
    return folder_calls == fail_call;
}

// Another program acts while the program waits: the shell runs `command` here, in the tracer's folder.
// With --record-actions, what the action changed in the recorded folder follows in the record, as another
// program's: a name removed ("other-unlink"), a name set to a file with its bytes ("other"), and the end of
// the action, after which all of it is on the disk ("other-flushed"), as a program that puts its work
// on the disk leaves it.
void act(const std::string &command)
{
    const bool recording = record_actions && record != nullptr && !recorded_folder.empty();
    std::map<std::string, std::pair<std::string, std::string>> before;
    if (recording)
        before = folder_files();
    const int status = std::system(command.c_str());
    if (status != 0)
        std::fprintf(stderr, "syscall_tracer: the action \"%s\" ended with %d\n", command.c_str(), status);
    if (!recording)
        return;
    const auto after = folder_files();
    for (const auto &[path, file] : before) {
        if (after.count(path) == 0)
            say("other-unlink %s\n", path.c_str());
    }
    for (const auto &[path, file] : after) {
        const auto earlier = before.find(path);
        if (earlier == before.end() || earlier->second != file)
            say("other %s %s %s\n", path.c_str(), file.first.c_str(), file.second.c_str());
    }
    say("other-flushed\n");
}

// The plan as it stands: the process it names, the call, and the action; false where there is none.
// A new process begins the count of calls anew.
bool read_plan(long &pid, long &at_call, char (&command)[4096])
{
    FILE *plan = std::fopen(kill_plan.c_str(), "re");
    command[0] = '\0';
    const bool read = plan != nullptr && std::fscanf(plan, "%ld %ld", &pid, &at_call) == 2;
    if (read && plan_acts && std::fgets(command, sizeof command, plan) == nullptr)
        command[0] = '\0';
    if (plan != nullptr)
        std::fclose(plan);
    if (read && pid != planned_pid) {
        planned_pid = static_cast<pid_t>(pid);
        calls = 0;
        denials_left = denials;
    }
    return read;
}

// Kills the program, or the process that the plan names, or acts for another program, where this
// call is the one planned.
void kill_where_planned()
{
    if (kill_plan.empty()) {
        ++calls;
        if (calls == kill_at_call)
            (void)kill(traced, SIGKILL);
        if (calls == act_at_call || (act_from_then_on && act_at_call != 0 && calls > act_at_call))
            act(action);
        return;
    }
    long pid = -1;
    long at_call = 0;
    char command[4096];
    if (!read_plan(pid, at_call, command))
        return;
    if (static_cast<long>(++calls) != at_call)
        return;
    if (plan_acts)
        act(command);
    else
        (void)kill(planned_pid, SIGKILL);
}

// At the entry of a rename in the folder that is the call a plan names as -N: the other program acts
// before the rename takes effect.
void act_at_entry_where_planned(const Entry &entry)
{
    long pid = -1;
    long at_call = 0;
    char command[4096];
    if (!plan_acts || !is_rename(entry.call) || std::none_of(entry.paths.begin(), entry.paths.end(), in_folder) ||
        !read_plan(pid, at_call, command))
        return;
    if (at_call < 0 && static_cast<long>(calls) + 1 == -at_call)
        act(command);
}

// Records a call that changes files or puts them on disk, where it touches the folder, and kills
// where that is planned.
void write_event(const Entry &entry, long result, bool faked)
{
    const std::string line = event_line(entry, result, faked);
    if (line.empty() || std::none_of(entry.paths.begin(), entry.paths.end(), in_folder))
        return;
    if (record != nullptr)
        say("%s\n", line.c_str());
    kill_where_planned();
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

// The new name of a link or a rename, as the call gave it.
std::string new_name(const Entry &entry)
{
    return entry.second.substr(0, entry.second.rfind(' '));
}

// True when the call made a new file.
bool is_creation(const Entry &entry, long result)
{
    const bool opening = entry.call == SYS_open || entry.call == SYS_openat || entry.call == SYS_creat;
    const long flags =
        entry.call == SYS_openat ? static_cast<long>(entry.arguments[2]) : static_cast<long>(entry.arguments[1]);
    return opening && result >= 0 && (entry.call == SYS_creat || (flags & O_CREAT) != 0) &&
           (flags & O_TMPFILE) != O_TMPFILE && entry.first.substr(entry.first.rfind(' ') + 1) == "-";
}

// True when `named`, a whole path and its file, lies in the folder of `path`.
bool in_folder_of(const std::string &named, const std::string &path)
{
    const std::string name = named.substr(0, named.rfind(' '));
    char *folder = realpath(path.substr(0, path.rfind('/')).c_str(), nullptr);
    const bool inside = folder != nullptr && name.substr(0, name.rfind('/')) == folder;
    std::free(folder);
    return inside;
}

// Another program takes the name: a file of its own.
void take_name(const std::string &path)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    static const char TAKEN[] = "taken by another program\n";
    if (file < 0 || write(file, TAKEN, sizeof TAKEN - 1) != static_cast<ssize_t>(sizeof TAKEN - 1))
        fail("making " + path);
    close(file);
}

// Records a rename that was refused as another program's hold refuses it, and counts it as a call.
void write_denial(const Entry &entry)
{
    if (std::none_of(entry.paths.begin(), entry.paths.end(), in_folder))
        return;
    if (record != nullptr)
        say("refused %s\n", new_name(entry).c_str());
    kill_where_planned();
}

// The calls that can name, look at or change a file, which a Wine server makes for the programs it
// serves. Its reads and writes carry its requests, and touch no file of theirs.
const long FILE_CALLS[] = {SYS_rename,
                           SYS_link,
                           SYS_renameat,
                           SYS_renameat2,
                           SYS_linkat,
                           SYS_unlink,
                           SYS_open,
                           SYS_creat,
                           SYS_openat,
                           SYS_unlinkat,
                           SYS_sendfile,
                           SYS_copy_file_range,
                           SYS_ftruncate,
                           SYS_fsync,
                           SYS_fdatasync,
                           SYS_fstat,
                           SYS_getdents64,
                           SYS_flock,
                           SYS_fcntl,
                           SYS_fchmod,
                           SYS_fchown,
                           SYS_newfstatat,
                           SYS_inotify_add_watch,
                           SYS_utimensat,
                           SYS_sync,
                           SYS_syncfs};

// In the process about to become the traced program: a filter that stops it at FILE_CALLS alone.
void stop_only_at_file_calls()
{
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long call : FILE_CALLS) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(126);
}

int trace()
{
    Entry entry;
    bool refused = false;
    bool denied = false;
    int delivered = 0;
    bool in_call = false; // stopped at a call's entry: its exit is to be seen
    for (;;) {
        // A program that has just been killed cannot be resumed: it is only waited for. A Wine
        // server runs on to its next filtered call, and then to that call's exit.
        const auto resume = wine_server && !in_call ? PTRACE_CONT : PTRACE_SYSCALL;
        if (ptrace(resume, traced, nullptr, delivered) != 0 && errno != ESRCH)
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
        const bool filtered = status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8));
        if (status >> 16 != 0 && !filtered)
            continue; // the stop after the program began, which is no signal for it
        if (WSTOPSIG(status) != (SIGTRAP | 0x80) && !filtered) {
            delivered = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info information{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, traced, sizeof information, &information) <= 0)
            fail("PTRACE_GET_SYSCALL_INFO");
        // A filtered call stops once, at its entry (its seccomp stop), with its number and arguments
        // as at any entry.
        if (information.op == PTRACE_SYSCALL_INFO_ENTRY || information.op == PTRACE_SYSCALL_INFO_SECCOMP) {
            in_call = true;
            entry = look_at_entry(information);
            refused = refused_as_planned(entry);
            // A call numbered -1 does not happen.
            if (refused)
                set_register(&user_regs_struct::orig_rax, -1);
            if (is_rename(entry.call) && !refuse_rename_to.empty() && ends_in(new_name(entry), refuse_rename_to))
                set_register(&user_regs_struct::orig_rax, -1);
            act_at_entry_where_planned(entry);
            if (is_rename(entry.call) && !act_before_rename_to.empty() &&
                ends_in(new_name(entry), act_before_rename_to)) {
                act(action_before_rename);
                act_before_rename_to.clear();
            }
            denied = is_rename(entry.call) && denials_left > 0 && ends_in(new_name(entry), deny_renames_to);
            if (denied) {
                --denials_left;
                set_register(&user_regs_struct::orig_rax, -1);
            }
            continue;
        }
        if (information.op != PTRACE_SYSCALL_INFO_EXIT)
            continue;
        in_call = false;
        const long result = static_cast<long>(information.exit.rval);
        if (refused) {
            set_register(&user_regs_struct::rax, -fail_error);
            refused = false;
            entry = Entry{};
            continue;
        }
        if (denied) {
            set_register(&user_regs_struct::rax, -EACCES);
            write_denial(entry);
            denied = false;
            entry = Entry{};
            continue;
        }
        bool faked = false;
        if (is_rename(entry.call) && result == 0 && !fail_rename_to.empty() &&
            ends_in(new_name(entry), fail_rename_to)) {
            set_register(&user_regs_struct::rax, -EIO);
            faked = true;
        }
        if (is_rename(entry.call) && !refuse_rename_to.empty() && ends_in(new_name(entry), refuse_rename_to)) {
            set_register(&user_regs_struct::rax, -EIO);
            if (unlink(entry.old_path.c_str()) != 0)
                fail("removing " + entry.old_path);
            entry = Entry{};
            continue;
        }
        if (take_name_after != 0 && is_creation(entry, result) && in_folder_of(entry.first, take_name_path) &&
            ++creations == take_name_after)
            take_name(take_name_path);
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
        } else if (std::strcmp(argv[at], "--refuse-rename-to") == 0 && at + 1 < argc) {
            refuse_rename_to = argv[++at];
        } else if (std::strcmp(argv[at], "--take-name-after-creations") == 0 && at + 2 < argc) {
            take_name_after = static_cast<unsigned>(std::strtoul(argv[++at], nullptr, 10));
            take_name_path = argv[++at];
        } else if (std::strcmp(argv[at], "--kill-after-bytes") == 0 && at + 1 < argc) {
            kill_after_bytes = std::strtoull(argv[++at], nullptr, 10);
        } else if (std::strcmp(argv[at], "--folder") == 0 && at + 1 < argc) {
            char *whole = realpath(argv[++at], nullptr);
            if (whole == nullptr)
                fail(std::string("realpath ") + argv[at]);
            recorded_folder = whole;
            std::free(whole);
        } else if (std::strcmp(argv[at], "--kill-at-call") == 0 && at + 1 < argc) {
            kill_at_call = std::strtoul(argv[++at], nullptr, 10);
        } else if (std::strcmp(argv[at], "--kill-as-planned") == 0 && at + 1 < argc) {
            kill_plan = argv[++at];
        } else if (std::strcmp(argv[at], "--list-calls") == 0 && at + 1 < argc) {
            call_list = std::fopen(argv[++at], "we");
            if (call_list == nullptr)
                fail(std::string("fopen ") + argv[at]);
        } else if (std::strcmp(argv[at], "--fail-call") == 0 && at + 2 < argc) {
            fail_call = std::strtoul(argv[++at], nullptr, 10);
            fail_error = std::strtol(argv[++at], nullptr, 10);
        } else if (std::strcmp(argv[at], "--fail-as-planned") == 0 && at + 1 < argc) {
            fail_plan = argv[++at];
        } else if (std::strcmp(argv[at], "--record-actions") == 0) {
            record_actions = true;
        } else if (std::strcmp(argv[at], "--user") == 0 && at + 1 < argc) {
            run_as_user = std::strtol(argv[++at], nullptr, 10);
        } else if (std::strcmp(argv[at], "--wine-server") == 0) {
            wine_server = true;
        } else if (std::strcmp(argv[at], "--console-calls") == 0) {
            console_calls = true;
        } else if (std::strcmp(argv[at], "--count-looks") == 0) {
            count_looks = true;
        } else if (std::strcmp(argv[at], "--act-at-call") == 0 && at + 2 < argc) {
            act_at_call = std::strtoul(argv[++at], nullptr, 10);
            action = argv[++at];
        } else if (std::strcmp(argv[at], "--act-from-call") == 0 && at + 2 < argc) {
            act_at_call = std::strtoul(argv[++at], nullptr, 10);
            act_from_then_on = true;
            action = argv[++at];
        } else if (std::strcmp(argv[at], "--act-before-rename-to") == 0 && at + 2 < argc) {
            act_before_rename_to = argv[++at];
            action_before_rename = argv[++at];
        } else if (std::strcmp(argv[at], "--act-as-planned") == 0 && at + 1 < argc) {
            kill_plan = argv[++at];
            plan_acts = true;
        } else if (std::strcmp(argv[at], "--deny-renames-to") == 0 && at + 2 < argc) {
            deny_renames_to = argv[++at];
            denials = static_cast<unsigned>(std::strtoul(argv[++at], nullptr, 10));
            denials_left = denials;
        } else if (std::strcmp(argv[at], "--record") == 0 && at + 1 < argc) {
            record = std::fopen(argv[++at], "we");
            if (record == nullptr)
                fail(std::string("fopen ") + argv[at]);
        } else {
            std::fprintf(stderr, "usage: syscall_tracer [--fail-rename-to NAME] [--refuse-rename-to NAME] "
                                 "[--deny-renames-to NAME COUNT] [--take-name-after-creations N PATH] "
                                 "[--kill-after-bytes N] [--folder DIR] [--kill-at-call N | --kill-as-planned FILE | "
                                 "--act-at-call N COMMAND | --act-from-call N COMMAND | "
                                 "--act-as-planned FILE] [--act-before-rename-to NAME COMMAND] [--count-looks] "
                                 "[--record FILE [--record-actions]] [--list-calls FILE] [--console-calls] "
                                 "[--fail-call N ERRNO | --fail-as-planned FILE] "
                                 "[--user UID] [--wine-server] -- PROGRAM...\n");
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
        if (wine_server)
            stop_only_at_file_calls();
        const int program = run_as_user >= 0 ? open(argv[at + 1], O_RDONLY | O_CLOEXEC) : -1;
        const auto user = static_cast<uid_t>(run_as_user);
        if (run_as_user >= 0 && (program < 0 || setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
            _exit(126);
        raise(SIGSTOP);
        if (program >= 0)
            syscall(SYS_execveat, program, "", argv + at + 1, environ, AT_EMPTY_PATH);
        else
            execv(argv[at + 1], argv + at + 1);
        _exit(127);
    }
    int status = 0;
    if (waitpid(traced, &status, 0) != traced || !WIFSTOPPED(status))
        fail("waitpid");
    if (ptrace(PTRACE_SETOPTIONS, traced, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL |
                   (wine_server ? PTRACE_O_TRACESECCOMP : 0)) != 0)
        fail("PTRACE_SETOPTIONS");
    const int ended = trace();
    if (record != nullptr)
        std::fclose(record);
    return ended;
}
