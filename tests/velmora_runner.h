// Runs the built Velmora as a process in a folder, with bytes on its standard input, and
// collects exactly what it writes and how it ends.
#ifndef VELMORA_TESTS_VELMORA_RUNNER_H
#define VELMORA_TESTS_VELMORA_RUNNER_H

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace velmora_test {

// Takes --program=PATH (the program under test), --launcher=PATH (a command that runs it, such as
// Wine), --windows-helper=PATH (the Windows helper that does to it what other Windows programs do),
// --syscall-tracer=PATH (the launcher that runs a Linux program under ptrace), and for the random
// tests --random-runs=N and --random-seed=N, from the test binary's own command line.
void configure(int argc, char **argv);
bool under_launcher();
const std::string &program_path();
const std::string &windows_helper_path();
const std::string &syscall_tracer_path();

// How many runs a random test makes: `usual` unless --random-runs says otherwise.
int random_runs(int usual);
// The seed of a random test: --random-seed, or a new one for every run of the tests.
unsigned random_seed();

// Generous, so that a slow start under Wine, or a traced run that makes hundreds of calls on a machine
// beside busy loops, is no failure; a hang still is.
std::chrono::milliseconds run_timeout();

// Terminal: a terminal of the test's own (a pseudo-terminal), which passes the bytes as they are.
enum class Output { Pipe, DevFull, ClosedPipe, File, Closed, Terminal };
enum class Input { Pipe, Closed, NonBlockingPipe };

// A system call that fails for the program alone, made so by a seccomp filter installed before it
// starts. It gives `result`, an errno value or 0 for a call that does nothing, when its argument
// `argument` has all the bits of `mask` set (with `exact`, when it equals `mask`), or always when
// `mask` is 0. Under Wine it reaches the
// calls of the Windows program's own process, such as the reading of folders, and not those that
// the Wine server makes for it, such as renames and links.
struct SystemCallFault {
    std::string call;
    int result;
    unsigned argument = 0;
    std::uint64_t mask = 0;
    bool exact = false;
};

// The bit of O_TMPFILE that sets it apart from O_DIRECTORY.
inline constexpr std::uint64_t TMPFILE_FLAG = 020000000;
// FAT, or NTFS through FUSE: no hard links, no nameless files, no rename that refuses to replace.
inline const std::vector<SystemCallFault> AS_ON_FAT = {
    {"link", EPERM}, {"linkat", EPERM}, {"openat", EOPNOTSUPP, 2, TMPFILE_FLAG}, {"renameat2", EINVAL}};

struct RunSetup {
    Output output = Output::Pipe; // File: a file whose contents become the output once the run ends;
                                  // Closed: no standard output at all
    Output error = Output::Pipe;  // standard error: Pipe, DevFull, Closed or Terminal
    Input input = Input::Pipe;    // NonBlockingPipe: a pipe in non-blocking mode on the program's side
    std::optional<uid_t> user;    // run as this user and its group instead
    std::vector<gid_t> groups;    // with `user`: the supplementary groups it is in
    // In a user namespace of its own that knows only the run's own user and group, as a Flatpak
    // sandbox or a rootless container gives: files of anyone else show as owned by nobody.
    bool sandboxed = false;
    std::string program;              // another copy of the program to run
    std::vector<std::string> wrapper; // a command that runs the program: its words before the program's path
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment; // variables set for the program
    std::optional<std::uint64_t> file_size_limit;                 // RLIMIT_FSIZE, in bytes
    std::vector<SystemCallFault> faults;
};

// A running program, which its Process owns: one that a test leaves running, on any path, failures
// and exceptions included, is killed and waited for as its Process goes.
struct Process {
    pid_t pid = -1;
    int input = -1;                    // our end of its standard input, -1 once closed
    int output = -1;                   // our end of its standard output, -1 when there is none
    int error = -1;                    // our end of its standard error
    std::filesystem::path output_file; // where its standard output goes, for Output::File
    std::string output_bytes;
    std::string error_bytes;
    bool waited_for = false; // finish() has collected it

    Process() = default;
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();
};

struct Result {
    int exit_status = -1; // -1 when it did not exit normally
    int signal = 0;       // the signal that ended it, if any
    bool timed_out = false;
    std::string output;
    std::string error;
};

Process start(const std::filesystem::path &folder, const RunSetup &setup = {});

// Writes `bytes` to its standard input; a program that has stopped reading is no error.
void send(Process &process, const std::string &bytes);
void close_input(Process &process);

// Reads standard output until what it has written ends with `ending`; false on timeout or end.
bool read_until(Process &process, const std::string &ending, std::chrono::milliseconds timeout);

// Reads standard error until it shows `text` anywhere; false on timeout or end.
bool error_shows(Process &process, const std::string &text, std::chrono::milliseconds timeout);

// True once the process sleeps in a system call (Linux), as a program does that waits for input;
// false when it ends, or keeps running, for `timeout`.
bool sleeps_within(const Process &process, std::chrono::milliseconds timeout);

// True when the process ends within `timeout`; it is left to finish() to collect.
bool ends_within(const Process &process, std::chrono::milliseconds timeout);

// True when the process has not ended within `grace`.
bool still_running(const Process &process, std::chrono::milliseconds grace);

// Feeds `input`, closes standard input, and collects everything until the process ends.
// A process that outlives the timeout is killed.
Result finish(Process &process, const std::string &input = {}, std::chrono::milliseconds timeout = run_timeout());

Result run(const std::filesystem::path &folder, const std::string &input, const RunSetup &setup = {});

// Waits up to `grace` for every process whose environment holds `entry` ("NAME=value"), as all the
// processes that a Wine server of a test's own serves do, to end, and then kills those left.
void end_processes_with(const std::string &entry, std::chrono::milliseconds grace);

} // namespace velmora_test

#endif
