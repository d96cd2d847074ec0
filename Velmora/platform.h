// The operating system, reduced to what Velmora needs: raw console bytes, files read without
// blocking, and copies written beside a file and renamed over it in one step. platform_posix.cpp
// and platform_windows.cpp each give all of it for one system, so that the dialogue and the switch
// read the same on both.
#ifndef VELMORA_PLATFORM_H
#define VELMORA_PLATFORM_H

#include "staging_name.h"

#include <cstddef>
#include <cstdint>

// The line end of the command-line forms is the system's own, so that scripts there read their
// lines as lines; the dialogue ends its lines in CR LF everywhere. Options begin with a character of
// OPTION_LEADERS.
#ifdef _WIN32
inline constexpr char DIRECTORY_SEPARATOR = '\\';
inline constexpr char PATH_SEPARATORS[] = "\\/:"; // a drive's colon too: "C:file" is a path
inline constexpr bool FILE_NAMES_IGNORE_CASE = true;
inline constexpr char FORM_LINE_END[] = "\r\n";
inline constexpr char OPTION_LEADERS[] = "-/";
inline constexpr char SCRIPT_EXAMPLE[] = "  if ((.\\Velmora.exe --status) -eq 'own design') { ... }   (PowerShell)";
// Windows renames over no file that this run holds open.
inline constexpr bool RENAME_OVER_OPEN_FILE = false;
using FileHandle = void *;
#else
inline constexpr char DIRECTORY_SEPARATOR = '/';
inline constexpr char PATH_SEPARATORS[] = "/";
inline constexpr bool FILE_NAMES_IGNORE_CASE = false;
inline constexpr char FORM_LINE_END[] = "\n";
inline constexpr char OPTION_LEADERS[] = "-";
inline constexpr char SCRIPT_EXAMPLE[] = "  if [ \"$(./Velmora --status)\" = \"own design\" ]; then ...; fi";
inline constexpr bool RENAME_OVER_OPEN_FILE = true;
using FileHandle = int;
#endif

enum class ConsoleStream { Output, Error };
enum class ReadStatus { Bytes, End, Failed };

// Sets the process up so that every console or file failure comes back as a failed call: raw
// console bytes, and no signal for a vanished reader or an exceeded file-size limit.
void prepare_process();

// Writes all bytes; false when the stream takes fewer.
bool console_write(ConsoleStream stream, const char *bytes, std::size_t count);

// True when the stream is a console window or a terminal, where a person reads it, rather than a pipe
// or a file, where a program does.
bool console_is_terminal(ConsoleStream stream);

// Reads what standard input has, at least one byte and up to `size`, waiting for it if need be.
// `got` is 0 at the end of input, which a broken pipe counts as. On failure `error` receives the
// system's reason, a text that lasts until the next failing call.
ReadStatus console_read(char *buffer, std::size_t size, std::size_t &got, const char *&error);

// True when a person can answer on standard input in a window that will close as this run ends:
// the console window that Windows opened for this run alone, as for a program started from a
// shortcut, shown neither hidden nor minimised.
bool console_window_is_own();

// True when `path` names something that exists and is not a directory, or something the system
// cannot look at for a reason other than its absence (a disk error): opening it then says why.
bool file_is_present(const char *path);

// True when `path` names a directory.
bool folder_is_present(const char *path);

// True when `path` names anything at all, a link that leads nowhere included, or the system cannot
// tell for a reason other than its absence (a disk error).
bool entry_exists(const char *path);

// Calls `visit` with each name in the working directory, and `context`. Gives nullptr, or why the
// folder could not be read to its end (a disk error): the names visited are then not all there are.
const char *visit_folder(void (*visit)(const char *name, void *context), void *context);

// Every failure below gives the system's reason, a text that lasts until the next failing call.

// What is known of an open file without reading it.
struct FileFacts {
    std::uint64_t size;
    std::int64_t modified; // the last-write time, in seconds since 1970 (UTC)
    // Signs that a file may have changed since it was looked at, compared only with each other: its
    // last-write and last-change times in the system's finest steps, and on Linux the file that the
    // name led to. They tell that another program wrote a file, never that none did: a write within
    // one step of the clock, a tool that sets times back, or a writer that keeps its handle open on
    // Windows leave them as they were. Only a hold or the bytes prove a file unchanged.
    std::int64_t written;
    std::int64_t changed;
    std::uint64_t device;
    std::uint64_t number;
};

// What is known of the file `path` without opening it, as for a file that cannot be read.
bool file_facts(const char *path, FileFacts &facts);

// The time `seconds` since 1970 as "YYYY-MM-DD HH:MM", in the local time of that moment, summer time
// included.
inline constexpr std::size_t LOCAL_TIME_SIZE = sizeof "YYYY-MM-DD HH:MM";
void local_time_text(std::int64_t seconds, char (&text)[LOCAL_TIME_SIZE]);

// What `path` names where it is no regular file: "a folder", "a pipe", "a device", or "no regular
// file".
const char *kind_of_entry(const char *path);

// Link: a symbolic link, or on Windows a reparse point that names another entity (a junction or a
// mount point); only a name-surrogate tag counts, so cloud placeholders, deduplicated and
// system-compressed files are files.
enum class OpenResult { Opened, Absent, Link, NotRegular, Failed };

// Opens `path` for reading. Only a regular file is opened, and opening does not block: a pipe
// would hold the program up and a device could be read for ever. With `follow_links` false, a
// link is not followed but reported as Link.
OpenResult open_regular_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts,
                             const char *&reason);

// True when the two open files are one file, under one name or two (a link, another name for the same
// file). Where the system cannot tell for sure (Wine does not keep file numbers unique), two files
// that may be one are taken for one: the answer only ever makes the switch keep a look it would
// otherwise have found elsewhere.
bool may_be_same_file(FileHandle first, FileHandle second);

// True only where the system tells for sure that the two open files are one file: where the answer
// lets the switch remove a name, a file that cannot be told apart must count as another.
bool surely_same_file(FileHandle first, FileHandle second);

// A hold on an open file that a switch counts on, from the judging of its bytes to the rename and
// after it: while it stands, no program has written the file, and, where it was held by a path, none
// has removed, renamed or replaced it there, so its bytes need not be read again.
//  Linux: watches (inotify) on the file and on the folders of its path, begun and ended where no
//   other program had the file open for writing (a read lease could be taken), on a file system whose
//   every change passes through this kernel, by a path without links. Whoever opens the file for
//   writing after that writes through a call that the watch sees, or closes it, which it sees too.
//  Windows: the file opened sharing neither writing nor deleting. Under Wine other programs of the
//   machine are no Windows programs and pass by such a hold: there it never stands.
// Where the system gives no such hold, it does not stand, and the bytes are compared again.
struct FileHold {
    bool stands = false;
    int watch = -1;           // Linux: the watch on the file itself
    std::uint64_t since = 0;  // Linux: the first event that counts against it
    bool closed_here = false; // Linux: this run closes the file once after writing it, after the hold began
    bool named_here = false;  // Linux: this run gives the file its name after the hold began
};

// Opens `path` for reading as open_regular_file does, holding it as it is opened where the system
// allows.
OpenResult open_held_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts, FileHold &hold,
                          const char *&reason);

// True when the open file stays readable as it was after another file is renamed over its name: on
// the file systems that keep a file whose name is gone for as long as it is open. FAT through FUSE
// gives other bytes then.
bool readable_once_replaced(FileHandle file);

// Opens `path` as open_regular_file does, and watches it as a hold does where the system allows
// (Linux). Other programs may go on writing it: on Windows the watch never stands.
OpenResult open_watched_file(const char *path, bool follow_links, FileHandle &file, FileFacts &facts, FileHold &hold,
                             const char *&reason);

// True while the hold on the open `file` stands; with `path`, also for the file now at `path`.
bool hold_stands(const FileHold &hold, FileHandle file, const char *path);

// Ends the watch of a hold; the hold of an open file ends as it is closed.
void release_hold(FileHold &hold);

// The facts of an open file as they are now.
bool facts_of_open_file(FileHandle file, FileFacts &facts, const char *&reason);

// Reads up to `size` bytes from `offset` on; `got` is 0 only at the end of the file.
bool read_file_at(FileHandle file, std::uint64_t offset, char *buffer, std::size_t size, std::size_t &got,
                  const char *&reason);

// Closes a file that was only read.
void close_file(FileHandle file);

// A complete copy of a file beside the file it is to replace, under a staging name that
// is_staging_name knows; a run that is killed leaves no copy, or only one that a later run removes.
struct StagedCopy {
    bool open = false;
    FileHandle file{};
    char name[STAGING_NAME_SIZE] = ""; // empty while the copy has no name
    bool renamed = false;              // put in place or named: no longer a copy to remove
    bool marked = false;               // Windows: the system removes the copy as it closes it
    bool exchanged = false;            // Linux: put in place by an exchange; its staging name now has
                                       // whatever the target was at that instant
};

// Removes the copies of `target` that runs which were killed left in the working directory; never
// the copy of a run that is still going. On Linux a whole copy may hold a look that exists nowhere
// else: a run killed just after an exchange leaves there the file that it replaced, which may be one
// that another program put in place in that moment. Such a copy is given, open, to `look_elsewhere`,
// and removed only where it answers true, once the look is in another file. A copy left half-written
// holds no look, and is removed at once. Windows never exchanges: a copy left there is one of a look
// that was in place as its run ended, and is removed.
using LookElsewhere = bool (*)(FileHandle copy, const FileFacts &facts, void *context);
void remove_abandoned_copies(const char *target, LookElsewhere look_elsewhere, void *context);

// Writes a complete copy of the open file `source`, from its first byte, for `target`, a file name in
// the working directory, and flushes it to disk. The copy has the last-write time of `source`, and,
// as far as the system allows, the owner and permissions of `target` where that is a regular file. A
// `target` that the user may not write is refused. Where the system allows it, the copy has no name
// yet (Linux: a nameless file), or none that a killed run leaves (Windows: marked for deletion);
// where it does not, the copy is written as name_staged_copy names it.
bool stage_copy(FileHandle source, const char *target, StagedCopy &staged, const char *&reason);

// Opens the staged copy anew, once it is named, for reading what was written into it: some file
// systems (FAT through FUSE) give back what a file descriptor wrote only through another one.
bool open_copy_for_reading(const StagedCopy &staged, FileHandle &reader, FileFacts &facts, const char *&reason);

// Gives the staged copy of `source` its staging name beside `target`, from where a rename can put it
// in place, writing it there where stage_copy could not.
bool name_staged_copy(StagedCopy &staged, FileHandle source, const char *target, const char *&reason);

// Puts the open file, which is in place already, on disk: what was written into it, and the names of
// the working directory. A look must be on disk before a run reports it.
bool flush_in_place(FileHandle file, const char *&reason);

// Another program may hold a file for a moment (a virus scanner, an indexer, the game) and so refuse
// a rename: that is worth another attempt after a pause. Linux knows no such holds.
enum class Placed { Done, Held, Failed };
struct Patience {
    unsigned waited_ms = 0;
    unsigned pause_ms = 10;
};

// Pauses before the next attempt at what another program's hold refused, each pause twice the last
// up to a second; false, without a pause, once a few seconds of patience are spent.
bool wait_for_other_programs(Patience &patience);

// One attempt to rename the staged copy over `target` in one step. Failed when the system reports
// that it could not; a rename that reported failure may still have taken effect (a network file
// system that replays a request), which copy_name_gone and the bytes of `target` tell.
//  Linux: where the file system can, the copy and the target exchange their names, so that whatever
//   the target is at the instant of the rename (the file judged, or one another program put in its
//   place just before) is not destroyed but lies under the staging name, `exchanged`, until
//   remove_exchanged. A target that is absent is not created over: a file that appears there in that
//   moment is exchanged in turn. A target that is no file (`no_file`: a folder) is only renamed
//   over, as far as the system allows.
Placed put_in_place(StagedCopy &staged, const char *target, bool no_file, const char *&reason);

// Windows: holds the file at `path` against writers from before the switch's last look at it until
// its rename: opened sharing reading and removing only, so that no other program can open it for
// writing meanwhile, while a rename with POSIX semantics can still replace it. False where another
// program has it open for writing (its bytes then decide, at every last look), and on Linux, where
// the watch and the exchange close that moment.
bool hold_against_writers(const char *path, FileHandle &guard);

// Windows: one attempt to rename the staged copy over `target` while the run holds it open
// (FILE_RENAME_FLAG_POSIX_SEMANTICS, Windows 10 1709 and later on NTFS). Failed where the system
// knows no such rename (Wine 8 and older Windows answer ERROR_INVALID_PARAMETER, FAT
// ERROR_NOT_SUPPORTED) or refuses it: the ordinary rename follows, once the hold is let go.
Placed put_in_place_while_held(StagedCopy &staged, const char *target, const char *&reason);

// The working directory is watched (Linux: inotify, for what this machine's programs do; Windows:
// ReadDirectoryChangesW, which under Wine sees what Linux programs do too) from before the switch's
// last look until after its rename, so that a file put in place of `name`, or written there, in that
// moment is seen. names_changed_so_far marks the changes so far, just before a last look; on Windows
// the system reports changes late, and the mark is taken once it has reported a change the run made
// to `staged` for that purpose, which changes none of its bytes or times. After a rename of the copy
// over `name` that was no exchange, changes_since tells what another program did to `name` after the
// mark and before that rename, which the rename then replaced unseen: a file put there, or a write to
// the file there (Windows; Linux only where the replaced file cannot be read after the rename, on
// FUSE and network file systems, and elsewhere looks at the replaced file itself). Where what came in
// between can no longer be told, a file may have come: PutInPlace. Without a watch, nothing is said.
enum class Landed { Nothing, PutInPlace, WrittenInPlace };
std::uint64_t names_changed_so_far(const char *name, const StagedCopy &staged);
Landed changes_since(std::uint64_t mark, const char *name, const char *copy);

// True when the staging name no longer names the staged copy, after a rename that reported failure.
bool copy_name_gone(const StagedCopy &staged);

// Settles a rename that reported failure but took effect, as put_in_place settles one that succeeded.
void confirm_in_place(StagedCopy &staged);

// Removes what an exchange left under the staging name, once nothing more is needed of it. Windows
// never exchanges.
bool remove_exchanged(StagedCopy &staged, const char *&reason);

// Renames the staged copy to `name`, which must not exist: Taken when it does, Held when another
// program's hold refused it.
enum class Naming { Named, Taken, Held, Failed };
Naming name_copy(StagedCopy &staged, const char *name, const char *&reason);

// Holds the staged copy, which this run names later: Linux watches it from now on, where it has no
// name yet; on Windows the copy is held as it is created.
void hold_staged_copy(const StagedCopy &staged, FileHold &hold);

// The copy, once named, open for reading and still held, for as long as the switch counts on it; the
// copy itself is then no longer open for writing. False, with the reason, where it cannot be had.
bool keep_copy_open(StagedCopy &staged, FileHold &hold, FileHandle &file, const char *&reason);

// Closes the copy, and removes it unless it was renamed.
void discard_copy(StagedCopy &staged);

#endif
