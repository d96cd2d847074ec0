// The platform layer on Linux.
#include "platform.h"
#include "staging_name.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

void prepare_process()
{
    // A reader that has gone away, or a file-size limit, would end the process silently by a
    // signal; ignored, the write fails with EPIPE or EFBIG and the run reports it. Both signals
    // are valid, so this cannot fail.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    // A hold takes a read lease for a moment; another program that opens the file for writing just
    // then would end this one by SIGIO.
    (void)signal(SIGIO, SIG_IGN);
}

bool console_write(ConsoleStream stream, const char *bytes, std::size_t count)
{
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
    return true;
}

bool console_is_terminal(ConsoleStream stream)
{
    return isatty(stream == ConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

ReadStatus console_read(char *buffer, std::size_t size, std::size_t &got, const char *&error)
{
    got = 0;
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, size);
        if (count > 0) {
            got = static_cast<std::size_t>(count);
            return ReadStatus::Bytes;
        }
        if (count == 0 || errno == EPIPE)
            return ReadStatus::End;
        if (errno == EINTR)
            continue;
        // A parent may hand over standard input in non-blocking mode: wait for input as a
        // blocking read would.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (poll(&input, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        error = errno == EBADF ? "Invalid file handle" : std::strerror(errno);
        return ReadStatus::Failed;
    }
}

bool console_window_is_own()
{
    // A terminal belongs to the shell or the desktop that opened it, never to this program alone.
    return false;
}

bool file_is_present(const char *path)
{
    struct stat status {};
    if (stat(path, &status) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return !S_ISDIR(status.st_mode);
}

bool folder_is_present(const char *path)
{
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool entry_exists(const char *path)
{
    struct stat status {};
    return lstat(path, &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

const char *visit_folder(void (*visit)(const char *name, void *context), void *context)
{
    DIR *folder = opendir(".");
    if (folder == nullptr)
        return std::strerror(errno);
    for (;;) {
        errno = 0; // readdir tells the end from a failure only by it
        const dirent *entry = readdir(folder);
        if (entry == nullptr)
            break;
        visit(entry->d_name, context);
    }
    const int failure = errno;
    (void)closedir(folder); // only read
    return failure != 0 ? std::strerror(failure) : nullptr;
}

static OpenResult open_regular(const char *path, bool follow_links, int &file, struct stat &status, const char *&reason)
{
    file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (file < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return OpenResult::Absent;
        if (errno == ELOOP && !follow_links)
            return OpenResult::Link;
        reason = std::strerror(errno);
        return OpenResult::Failed;
    }
    OpenResult result = OpenResult::Opened;
    if (fstat(file, &status) != 0) {
        reason = std::strerror(errno);
        result = OpenResult::Failed;
    } else if (!S_ISREG(status.st_mode)) {
        result = OpenResult::NotRegular;
    }
    if (result != OpenResult::Opened)
        (void)close(file); // only opened
    return result;
}

static std::int64_t nanoseconds(const timespec &time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

static FileFacts facts_of(const struct stat &status)
{
    return {static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec),
            nanoseconds(status.st_mtim),
            nanoseconds(status.st_ctim),
            static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino)};
}

OpenResult open_regular_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts,
                             const char *&reason)
{
    struct stat status {};
    const OpenResult result = open_regular(path, follow_links, file, status, reason);
    facts = facts_of(status);
    return result;
}

bool facts_of_open_file(FileHandle file, FileFacts &facts, const char *&reason)
{
    struct stat status {};
    if (fstat(file, &status) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    facts = facts_of(status);
    return true;
}

bool may_be_same_file(FileHandle first, FileHandle second)
{
    struct stat first_status {};
    struct stat second_status {};
    return fstat(first, &first_status) != 0 || fstat(second, &second_status) != 0 ||
           (first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino);
}

bool surely_same_file(FileHandle first, FileHandle second)
{
    struct stat first_status {};
    struct stat second_status {};
    return fstat(first, &first_status) == 0 && fstat(second, &second_status) == 0 &&
           first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
}

// File systems whose every change passes through this kernel, and so reaches its watches: ext2 to
// ext4, xfs, btrfs, tmpfs, ramfs, overlay. On FUSE and network file systems a change can come from
// elsewhere.
static constexpr unsigned long WATCHED_FILE_SYSTEMS[] = {0xEF53,     0x58465342, 0x9123683E,
                                                         0x01021994, 0x858458F6, 0x794C7630};
static bool is_watched(const struct statfs &system)
{
    return std::find(std::begin(WATCHED_FILE_SYSTEMS), std::end(WATCHED_FILE_SYSTEMS),
                     static_cast<unsigned long>(system.f_type)) != std::end(WATCHED_FILE_SYSTEMS);
}

static bool on_watched_file_system(int file)
{
    struct statfs system {};
    return fstatfs(file, &system) == 0 && is_watched(system);
}

bool readable_once_replaced(FileHandle file)
{
    return on_watched_file_system(file);
}

// What changes a held file, and what changes the names of a folder.
static constexpr std::uint32_t FILE_CHANGES = IN_MODIFY | IN_CLOSE_WRITE;
static constexpr std::uint32_t NAME_CHANGES =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Longer names than these are no names of files that a switch holds.
static constexpr std::size_t WATCHED_NAME_SIZE = 32;

struct WatchEvent {
    int watch;
    std::uint32_t mask;
    char name[WATCHED_NAME_SIZE]; // empty where the name is longer
};

// The events of this run's watches, numbered from 1 on, the latest EVENT_LOG_SIZE of them kept. A
// hold whose events are no longer all known does not stand.
static constexpr std::uint64_t EVENT_LOG_SIZE = 256;
static WatchEvent event_log[EVENT_LOG_SIZE];
static std::uint64_t events_seen = 0;
static std::uint64_t events_lost_through = 0; // the queue overflowed, or could not be read
static int notifier = -1;

// The folders watched: "." and at most one below it.
struct FolderWatch {
    char path[WATCHED_NAME_SIZE];
    int watch;
};
static FolderWatch folder_watches[4];
static std::size_t folder_watch_count = 0;

static void log_event(const inotify_event &event)
{
    WatchEvent &logged = event_log[++events_seen % EVENT_LOG_SIZE];
    logged.watch = event.wd;
    logged.mask = event.mask;
    const std::size_t length = event.len > 0 ? std::strlen(event.name) : 0;
    if (length < sizeof logged.name)
        std::memcpy(logged.name, event.len > 0 ? event.name : "", length + 1);
    else
        logged.name[0] = '\0';
    if ((event.mask & IN_Q_OVERFLOW) != 0)
        events_lost_through = events_seen;
}

static void read_events()
{
    alignas(inotify_event) char buffer[4096];
    while (notifier >= 0) {
        const ssize_t got = read(notifier, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0 || errno != EAGAIN)
                events_lost_through = ~std::uint64_t{0};
            return;
        }
        for (const char *at = buffer; at < buffer + got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            log_event(*event);
            at += sizeof(inotify_event) + event->len;
        }
    }
}

// The watch on `folder`, begun where it was not; -1 where none can be had.
static int watch_folder(const char *folder)
{
    for (std::size_t at = 0; at < folder_watch_count; ++at) {
        if (std::strcmp(folder_watches[at].path, folder) == 0)
            return folder_watches[at].watch;
    }
    if (notifier < 0)
        notifier = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifier < 0 || folder_watch_count == std::size(folder_watches) || std::strlen(folder) >= WATCHED_NAME_SIZE)
        return -1;
    const int watch = inotify_add_watch(notifier, folder, NAME_CHANGES);
    if (watch < 0)
        return -1;
    FolderWatch &added = folder_watches[folder_watch_count++];
    std::memcpy(added.path, folder, std::strlen(folder) + 1);
    added.watch = watch;
    return watch;
}

// A path of a file in the working directory, or in a folder of it: the folder, and the name in it.
struct PathParts {
    char folder[WATCHED_NAME_SIZE];
    char name[WATCHED_NAME_SIZE];
};

static bool parts_of(const char *path, PathParts &parts)
{
    const char *slash = std::strchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const std::size_t folder_length = slash != nullptr ? static_cast<std::size_t>(slash - path) : 1;
    if (std::strchr(name, '/') != nullptr || folder_length >= sizeof parts.folder ||
        std::strlen(name) >= sizeof parts.name || name[0] == '\0')
        return false;
    std::memcpy(parts.folder, slash != nullptr ? path : ".", folder_length);
    parts.folder[folder_length] = '\0';
    std::memcpy(parts.name, name, std::strlen(name) + 1);
    return true;
}

// Watches the folders of `path` (its own, and where that is not the working directory, the working
// directory for the folder's name), so that a later change of its name shows.
static bool watch_folders_of(const char *path)
{
    PathParts parts{};
    return parts_of(path, parts) && watch_folder(".") >= 0 &&
           (std::strcmp(parts.folder, ".") == 0 || watch_folder(parts.folder) >= 0);
}

// True where no other program has the file open for writing, which could change it unseen (through a
// mapping): a read lease is then granted. It is let go at once; SIGIO is ignored for the moment between.
static bool no_other_writer(int file)
{
    if (fcntl(file, F_SETLEASE, F_RDLCK) != 0)
        return false;
    (void)fcntl(file, F_SETLEASE, F_UNLCK);
    return true;
}

// The file watches that holds share: inotify gives one watch to each file, however often it is asked.
struct SharedWatch {
    int watch;
    unsigned holds;
};
static SharedWatch shared_watches[16];

static bool share_watch(int watch)
{
    SharedWatch *free_entry = nullptr;
    for (SharedWatch &entry : shared_watches) {
        if (entry.holds > 0 && entry.watch == watch) {
            ++entry.holds;
            return true;
        }
        if (entry.holds == 0 && free_entry == nullptr)
            free_entry = &entry;
    }
    if (free_entry == nullptr)
        return false;
    *free_entry = {watch, 1};
    return true;
}

// True when no other hold shares the watch any more.
static bool unshare_watch(int watch)
{
    for (SharedWatch &entry : shared_watches) {
        if (entry.holds > 0 && entry.watch == watch)
            return --entry.holds == 0;
    }
    return true;
}

// Begins the watch on the open file, once its folders are watched. Where other programs may have
// opened it already, none may be writing it.
static void watch_file(int file, bool opened_by_others, FileHold &hold)
{
    if (!on_watched_file_system(file))
        return;
    char descriptor[32];
    (void)std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", file);
    const int watch = inotify_add_watch(notifier, descriptor, FILE_CHANGES);
    if (watch < 0 || !share_watch(watch))
        return;
    hold.watch = watch;
    hold.stands = !opened_by_others || no_other_writer(file);
}

// The hold counts the events from now on.
static void begin_counting(FileHold &hold)
{
    read_events();
    hold.since = events_seen + 1;
}

OpenResult open_held_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts, FileHold &hold,
                          const char *&reason)
{
    hold = {};
    const bool watched = watch_folders_of(path);
    if (watched)
        begin_counting(hold);
    const OpenResult result = open_regular_file(path, follow_links, file, facts, reason);
    PathParts parts{};
    struct stat named {};
    struct stat folder {};
    // The path, looked at once its folders are watched, leads through no link: a link's target could
    // change unseen.
    if (result == OpenResult::Opened && watched && parts_of(path, parts) && lstat(path, &named) == 0 &&
        S_ISREG(named.st_mode) && lstat(parts.folder, &folder) == 0 && S_ISDIR(folder.st_mode))
        watch_file(file, true, hold);
    return result;
}

OpenResult open_watched_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts, FileHold &hold,
                             const char *&reason)
{
    return open_held_file(path, follow_links, file, facts, hold, reason);
}

// True when the event tells of a change to the held file, or with `parts`, of its name.
static bool event_concerns(const WatchEvent &event, const FileHold &hold, const PathParts *parts, bool &own_naming)
{
    if (event.watch == hold.watch)
        return true;
    if (parts == nullptr)
        return false;
    for (std::size_t at = 0; at < folder_watch_count; ++at) {
        const FolderWatch &folder = folder_watches[at];
        if (event.watch != folder.watch)
            continue;
        const bool own_folder = std::strcmp(folder.path, parts->folder) == 0;
        if (own_folder && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0)
            return true;
        if (own_folder && std::strcmp(event.name, parts->name) == 0) {
            own_naming = (event.mask & IN_MOVED_TO) != 0;
            return true;
        }
        // The folder itself renamed or removed in the working directory.
        if (std::strcmp(folder.path, ".") == 0 && !own_folder && std::strcmp(event.name, parts->folder) == 0)
            return true;
    }
    return false;
}

bool hold_stands(const FileHold &hold, FileHandle file, const char *path)
{
    PathParts parts{};
    if (!hold.stands || (path != nullptr && !parts_of(path, parts)))
        return false;
    read_events();
    if (hold.since <= events_lost_through || events_seen >= hold.since + EVENT_LOG_SIZE)
        return false;
    bool closed = false;
    bool named = false;
    for (std::uint64_t number = hold.since; number <= events_seen; ++number) {
        const WatchEvent &event = event_log[number % EVENT_LOG_SIZE];
        bool own_naming = false;
        if (!event_concerns(event, hold, path != nullptr ? &parts : nullptr, own_naming))
            continue;
        if (event.watch == hold.watch && event.mask == IN_CLOSE_WRITE && hold.closed_here && !closed)
            closed = true;
        else if (own_naming && hold.named_here && !named)
            named = true;
        else
            return false;
    }
    return no_other_writer(file);
}

void release_hold(FileHold &hold)
{
    if (hold.watch >= 0 && unshare_watch(hold.watch))
        (void)inotify_rm_watch(notifier, hold.watch);
    hold = {};
}

bool file_facts(const char *path, FileFacts &facts)
{
    struct stat status {};
    if (lstat(path, &status) != 0)
        return false;
    facts = facts_of(status);
    return true;
}

void local_time_text(std::int64_t seconds, char (&text)[LOCAL_TIME_SIZE])
{
    const time_t moment = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&moment, &local) == nullptr ||
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min) != static_cast<int>(sizeof text) - 1)
        std::memcpy(text, "0000-00-00 00:00", sizeof text);
}

const char *kind_of_entry(const char *path)
{
    struct stat status {};
    if (stat(path, &status) != 0)
        return "no regular file";
    if (S_ISDIR(status.st_mode))
        return "a folder";
    if (S_ISFIFO(status.st_mode))
        return "a pipe";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return "a device";
    return "no regular file";
}

bool read_file_at(FileHandle file, std::uint64_t offset, char *buffer, std::size_t size, std::size_t &got,
                  const char *&reason)
{
    for (;;) {
        const ssize_t count = pread(file, buffer, size, static_cast<off_t>(offset));
        if (count >= 0) {
            got = static_cast<std::size_t>(count);
            return true;
        }
        if (errno != EINTR) {
            reason = std::strerror(errno);
            return false;
        }
    }
}

void close_file(FileHandle file)
{
    (void)close(file); // only read: nothing to lose
}

static constexpr unsigned STAGING_ATTEMPTS = 100;

// A number for a staging name that no other run uses, now or later: this process and this moment.
static std::uint64_t unique_number()
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now); // cannot fail for this clock
    const auto nanoseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
    return nanoseconds ^ (static_cast<std::uint64_t>(getpid()) << 40);
}

// True while `name` still names the file that `opened` tells of.
static bool still_names(const char *name, const struct stat &opened)
{
    struct stat named {};
    return lstat(name, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A run holds a lock on its copy for as long as the copy has a name. A copy that can be locked
// has been left by a run that is gone: a half-written one is removed, and a whole one once its look
// is elsewhere. A copy in use is not touched. Anything that keeps a copy from being looked at leaves
// it where it is. The name must still be the file that was locked: the owner may have renamed it in
// between.
static void remove_if_abandoned(const char *name, StagingForm form, LookElsewhere look_elsewhere, void *context)
{
    const int copy = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (copy < 0)
        return;
    struct stat opened {};
    FileFacts facts{};
    const char *reason = nullptr;
    if (fstat(copy, &opened) == 0 && S_ISREG(opened.st_mode) && flock(copy, LOCK_EX | LOCK_NB) == 0 &&
        still_names(name, opened) &&
        (form == StagingForm::Partial || (facts_of_open_file(copy, facts, reason) &&
                                          look_elsewhere(copy, facts, context) && still_names(name, opened))))
        (void)unlink(name);
    (void)close(copy);
}

struct AbandonedCopies {
    const char *target;
    LookElsewhere look_elsewhere;
    void *context;
};

void remove_abandoned_copies(const char *target, LookElsewhere look_elsewhere, void *context)
{
    AbandonedCopies copies{target, look_elsewhere, context};
    // A copy that a folder that cannot be read hides is left to a later run.
    (void)visit_folder(
        [](const char *name, void *context_of_visit) {
            const AbandonedCopies &of = *static_cast<const AbandonedCopies *>(context_of_visit);
            const StagingForm form = staging_form(name, of.target);
            if (form != StagingForm::None)
                remove_if_abandoned(name, form, of.look_elsewhere, of.context);
        },
        &copies);
}

// Looks at the active file before it is replaced. As with cp, a user who may not write it may not
// replace it either. `old` receives it when it is a regular file, whose owner and permissions the
// new one takes over. A symbolic link is replaced, not followed, so only the link is looked at.
static const char *check_target(const char *target, struct stat &old, bool &has_old)
{
    has_old = false;
    if (lstat(target, &old) != 0)
        return errno == ENOENT ? nullptr : std::strerror(errno);
    if (!S_ISREG(old.st_mode))
        return nullptr;
    if (faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0)
        return std::strerror(errno);
    has_old = true;
    return nullptr;
}

// Copies inside the kernel, from the first byte of `from` on, whatever its position. copy_file_range
// can share blocks on file systems that allow it; sendfile covers file systems and kernels where it
// cannot be used, including those that answer a first copy_file_range with 0 instead of an error.
static bool copy_contents(int from, int to)
{
    constexpr std::size_t CHUNK = std::size_t{1} << 30;
    bool range_copy = true;
    bool copied_any = false;
    off_t offset = 0;
    for (;;) {
        loff_t range_offset = offset;
        const ssize_t copied = range_copy ? copy_file_range(from, &range_offset, to, nullptr, CHUNK, 0)
                                          : sendfile(to, from, &offset, CHUNK);
        if (range_copy && copied > 0)
            offset = range_offset;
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

// The new active file keeps the permission bits of the old one, and its owner and group, as far as
// the file system keeps them and the user may set them: the owner only as root, the group where the
// user belongs to it. In a sandbox the old owner may be no one the sandbox knows, and FAT keeps none
// of them; there the switch goes on with the new file's own.
static void take_attributes(int copy, const struct stat &old)
{
    if (fchown(copy, old.st_uid, old.st_gid) != 0)
        (void)fchown(copy, static_cast<uid_t>(-1), old.st_gid);
    (void)fchmod(copy, old.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
}

// The copy carries the last-write time of what it copies, as Windows' own file copy and cp -p do.
// A file system that keeps no such time keeps the copy's own.
static void take_time(int copy, const struct stat &source)
{
    const timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
    (void)futimens(copy, times);
}

// Fills the open copy from `from` and puts it on disk.
static const char *fill_copy(int from, const struct stat &source, int copy, const struct stat *old)
{
    if (!copy_contents(from, copy))
        return std::strerror(errno);
    if (old != nullptr)
        take_attributes(copy, *old);
    take_time(copy, source);
    return fsync(copy) == 0 ? nullptr : std::strerror(errno);
}

// Locks the copy for as long as this run lives. Where the file system has no locks, no other run
// can lock the copy either, and so none removes it.
static bool lock_copy(int copy)
{
    return flock(copy, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// Gives the complete nameless copy a staging name, from where a rename can put it in place. The
// kernel links it by its descriptor; kernels that allow that only through /proc get the path there.
// False with errno ENOENT or EPERM when neither way is open here.
static bool name_nameless_copy(int copy, const char *target, char (&staged)[STAGING_NAME_SIZE])
{
    char descriptor[32];
    (void)std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", copy);
    for (unsigned attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
        if (!make_staging_name(staged, target, unique_number())) {
            errno = ENAMETOOLONG;
            break;
        }
        if (linkat(copy, "", AT_FDCWD, staged, AT_EMPTY_PATH) == 0)
            return true;
        if ((errno == ENOENT || errno == EPERM) &&
            linkat(AT_FDCWD, descriptor, AT_FDCWD, staged, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    staged[0] = '\0';
    return false;
}

// Neither an exchange nor a rename that refuses to replace is known to every file system (FUSE and
// network file systems, older kernels): there the rename replaces.
static bool rename_flags_unknown(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Renames `from` to `to`, which must not exist: -1 with errno EEXIST where it does. Some file systems
// (FAT or NTFS through FUSE among them) cannot refuse to replace in the rename itself: there the name
// is looked at just before. Only another run that names the same copy in that moment could come
// between.
static int rename_without_replacing(const char *from, const char *to)
{
    int renamed = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (renamed != 0 && rename_flags_unknown(errno)) {
        struct stat existing {};
        if (lstat(to, &existing) == 0)
            errno = EEXIST;
        else if (errno == ENOENT)
            renamed = rename(from, to);
    }
    return renamed;
}

// Creates an empty copy under a new staging name of a copy still being written, and locks it. A copy
// whose lock another run holds, or whose name has gone, is being removed by that run as abandoned: it
// is left to it. `unique` receives the number in its name.
static const char *open_named_copy(const char *target, int &copy, char (&staged)[STAGING_NAME_SIZE],
                                   std::uint64_t &unique)
{
    for (unsigned attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
        unique = unique_number();
        if (!make_staging_name(staged, target, unique, StagingForm::Partial)) {
            staged[0] = '\0';
            return std::strerror(ENAMETOOLONG);
        }
        copy = open(staged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (copy < 0 && errno == EEXIST)
            continue;
        if (copy < 0) {
            staged[0] = '\0';
            return std::strerror(errno);
        }
        struct stat opened {};
        if (fstat(copy, &opened) != 0)
            return std::strerror(errno);
        if (lock_copy(copy) && still_names(staged, opened))
            return nullptr;
        (void)close(copy);
        copy = -1;
    }
    staged[0] = '\0';
    return std::strerror(EEXIST);
}

// Writes a complete copy of `from` as a nameless file, where the file system allows it, so that a run
// cut short leaves nothing behind. Where it does not, nothing is written yet.
static const char *write_nameless_copy(int from, const struct stat &source, const struct stat *old, StagedCopy &staged)
{
    staged.file = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    staged.open = staged.file >= 0;
    if (!staged.open)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? nullptr : std::strerror(errno);
    (void)lock_copy(staged.file); // nobody else can reach a nameless file: the lock is free
    return fill_copy(from, source, staged.file, old);
}

// What a copy of `source` for `target` takes from each.
static const char *look_at_both(int source, const char *target, struct stat &source_status, struct stat &old,
                                bool &has_old)
{
    if (fstat(source, &source_status) != 0)
        return std::strerror(errno);
    return check_target(target, old, has_old);
}

bool stage_copy(FileHandle source, const char *target, StagedCopy &staged, const char *&reason)
{
    struct stat source_status {};
    struct stat old {};
    bool has_old = false;
    const char *failed = look_at_both(source, target, source_status, old, has_old);
    if (failed == nullptr)
        failed = write_nameless_copy(source, source_status, has_old ? &old : nullptr, staged);
    reason = failed;
    return failed == nullptr;
}

bool open_copy_for_reading(const StagedCopy &staged, FileHandle &reader, FileFacts &facts, const char *&reason)
{
    char descriptor[32];
    (void)std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", staged.file);
    reader = open(descriptor, O_RDONLY | O_CLOEXEC);
    // Without /proc, the copy is opened by its name: it is read only once it has one.
    if (reader < 0 && staged.name[0] != '\0')
        reader = open(staged.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (reader < 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (facts_of_open_file(reader, facts, reason))
        return true;
    (void)close(reader);
    return false;
}

// The copy written under its name is whole and on disk: it takes the name of a whole copy, with the
// same number, so that a later run that finds it left judges its look rather than removing it unseen.
static const char *name_whole_copy(StagedCopy &staged, const char *target, std::uint64_t unique)
{
    char whole[STAGING_NAME_SIZE];
    (void)make_staging_name(whole, target, unique); // shorter than the name it has
    if (rename_without_replacing(staged.name, whole) != 0)
        return std::strerror(errno);
    std::memcpy(staged.name, whole, sizeof whole);
    return nullptr;
}

bool name_staged_copy(StagedCopy &staged, FileHandle source, const char *target, const char *&reason)
{
    if (staged.open && name_nameless_copy(staged.file, target, staged.name))
        return true;
    if (staged.open && errno != ENOENT && errno != EPERM) {
        reason = std::strerror(errno);
        return false;
    }
    // No nameless copy, or no way to name it here (no /proc, on a kernel that needs it): a copy
    // written under its name.
    if (staged.open)
        (void)close(staged.file); // nothing in it is needed any more
    struct stat source_status {};
    struct stat old {};
    bool has_old = false;
    const char *failed = look_at_both(source, target, source_status, old, has_old);
    std::uint64_t unique = 0;
    if (failed == nullptr) {
        failed = open_named_copy(target, staged.file, staged.name, unique);
        staged.open = staged.file >= 0;
    }
    if (failed == nullptr)
        failed = fill_copy(source, source_status, staged.file, has_old ? &old : nullptr);
    if (failed == nullptr)
        failed = name_whole_copy(staged, target, unique);
    reason = failed;
    return failed == nullptr;
}

// A name is on disk only once its folder is. A folder that cannot be flushed (some file systems
// refuse it) leaves that to the file system's own schedule: the name itself is there.
static void flush_folder()
{
    const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    (void)fsync(folder);
    (void)close(folder);
}

bool flush_in_place(FileHandle file, const char *&reason)
{
    if (fsync(file) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    flush_folder();
    return true;
}

bool wait_for_other_programs(Patience &)
{
    return false; // no program holds a file against a rename here
}

static constexpr unsigned EXCHANGE_ATTEMPTS = 3;

// Puts `copy` in place of `target` by an exchange, or creates `target` where there is none; a
// file that appears there in between is exchanged at the next attempt. 0, or -1 with errno.
static int exchange_names(const char *copy, const char *target)
{
    int placed = -1;
    for (unsigned attempt = 0; attempt < EXCHANGE_ATTEMPTS; ++attempt) {
        placed = renameat2(AT_FDCWD, copy, AT_FDCWD, target, RENAME_EXCHANGE);
        if (placed != 0 && errno == ENOENT)
            placed = renameat2(AT_FDCWD, copy, AT_FDCWD, target, RENAME_NOREPLACE);
        if (placed == 0 || errno != EEXIST)
            break;
    }
    return placed;
}

Placed put_in_place(StagedCopy &staged, const char *target, bool no_file, const char *&reason)
{
    int placed = no_file ? rename(staged.name, target) : exchange_names(staged.name, target);
    if (placed != 0 && !no_file && rename_flags_unknown(errno))
        placed = rename(staged.name, target);
    if (placed != 0) {
        reason = std::strerror(errno);
        return Placed::Failed;
    }
    confirm_in_place(staged);
    return Placed::Done;
}

// The watch of writes to the file at a name, where the file cannot be read once replaced; -1 for none.
static int written_watch = -1;

// The watch reads the kernel's events in order: nothing comes late, and `staged` is not needed. Where
// the folder is on a file system whose replaced files cannot be read, the file at `name` is watched
// for writes too; elsewhere no hold shares a watch with it, which a hold's end could take away.
std::uint64_t names_changed_so_far(const char *name, const StagedCopy &)
{
    // Where none can be had, nothing is known after the rename either.
    const int folder = watch_folder(".");
    struct statfs system {};
    written_watch = -1;
    if (folder >= 0 && statfs(".", &system) == 0 && !is_watched(system))
        written_watch = inotify_add_watch(notifier, name, IN_MODIFY | IN_MASK_ADD);
    read_events();
    return events_seen;
}

// The rename that put the copy in place shows as the copy's name moved away, and `name` moved to; a
// creation of `name`, or another move to it, before that came from another program. Those after it
// replaced the copy, not a look. Where events were lost, nothing is known. A write to the file at
// `name` shows only where names_changed_so_far watched it for writes; elsewhere the replaced file,
// which the switch keeps open, shows it.
Landed changes_since(std::uint64_t mark, const char *name, const char *copy)
{
    const int folder = watch_folder(".");
    read_events();
    if (folder < 0)
        return Landed::Nothing;
    if (mark < events_lost_through || events_seen >= mark + EVENT_LOG_SIZE)
        return Landed::PutInPlace; // what came in between is no longer known: a file may have come too
    unsigned put_there = 0;
    bool written = false;
    bool copy_moved = false;
    for (std::uint64_t number = mark + 1; number <= events_seen; ++number) {
        const WatchEvent &event = event_log[number % EVENT_LOG_SIZE];
        if (event.watch == written_watch && (event.mask & IN_MODIFY) != 0 && !copy_moved)
            written = true;
        if (event.watch != folder)
            continue;
        if ((event.mask & IN_MOVED_FROM) != 0 && std::strcmp(event.name, copy) == 0)
            copy_moved = true;
        else if ((event.mask & (IN_MOVED_TO | IN_CREATE)) != 0 && std::strcmp(event.name, name) == 0 && copy_moved)
            break;
        else if ((event.mask & (IN_MOVED_TO | IN_CREATE)) != 0 && std::strcmp(event.name, name) == 0)
            ++put_there;
    }
    if (put_there > 0)
        return Landed::PutInPlace;
    return written ? Landed::WrittenInPlace : Landed::Nothing;
}

bool hold_against_writers(const char *, FileHandle &)
{
    return false; // the watch and the exchange close the moment here
}

Placed put_in_place_while_held(StagedCopy &, const char *, const char *&reason)
{
    reason = std::strerror(EOPNOTSUPP);
    return Placed::Failed;
}

// The staging name is gone, or names another file: what an exchange put there, or another program.
bool copy_name_gone(const StagedCopy &staged)
{
    struct stat named {};
    struct stat copy {};
    if (lstat(staged.name, &named) != 0)
        return errno == ENOENT;
    return staged.open && fstat(staged.file, &copy) == 0 &&
           (named.st_dev != copy.st_dev || named.st_ino != copy.st_ino);
}

void confirm_in_place(StagedCopy &staged)
{
    struct stat named {};
    staged.renamed = true;
    staged.exchanged = lstat(staged.name, &named) == 0;
    flush_folder();
}

bool remove_exchanged(StagedCopy &staged, const char *&reason)
{
    if (unlink(staged.name) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    staged.exchanged = false;
    return true;
}

Naming name_copy(StagedCopy &staged, const char *name, const char *&reason)
{
    if (rename_without_replacing(staged.name, name) != 0) {
        reason = std::strerror(errno);
        return errno == EEXIST ? Naming::Taken : Naming::Failed;
    }
    staged.renamed = true;
    flush_folder();
    return Naming::Named;
}

void hold_staged_copy(const StagedCopy &staged, FileHold &hold)
{
    hold = {};
    // A copy with a name already could have been written by another program before the watch began;
    // a nameless one no other program can reach.
    if (!staged.open || staged.name[0] != '\0' || watch_folder(".") < 0)
        return;
    begin_counting(hold);
    hold.named_here = true;
    watch_file(staged.file, false, hold);
}

bool keep_copy_open(StagedCopy &staged, FileHold &hold, FileHandle &file, const char *&reason)
{
    FileFacts facts{};
    if (!open_copy_for_reading(staged, file, facts, reason))
        return false;
    // The copy was flushed: closing it loses nothing. The watch sees that close.
    (void)close(staged.file);
    staged.open = false;
    hold.closed_here = true;
    return true;
}

void discard_copy(StagedCopy &staged)
{
    if (!staged.open)
        return;
    if (!staged.renamed && staged.name[0] != '\0')
        (void)unlink(staged.name); // a copy that cannot be removed is left to a later run
    // The copy was flushed, or is thrown away: closing it cannot lose anything.
    (void)close(staged.file);
    staged.open = false;
}
