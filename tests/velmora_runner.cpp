#include "velmora_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sched.h>
#include <seccomp.h>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace velmora_test {

namespace {

std::string program;
std::string launcher;
std::string windows_helper;
std::string syscall_tracer;
int chosen_random_runs = 0; // 0: as each test has it
unsigned chosen_random_seed = 0;
bool random_seed_chosen = false;

using Clock = std::chrono::steady_clock;

void close_descriptor(int &descriptor)
{
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
}

// Appends what the descriptor has; closes it at its end. False when nothing came.
bool take_available(int &descriptor, std::string &into)
{
    char buffer[65536];
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    if (got == 0 || (errno != EINTR && errno != EAGAIN))
        close_descriptor(descriptor);
    return false;
}

// After the process has ended, everything it wrote is already in the pipes. Another process
// (a Wine helper) may still hold them open, so read only what is there.
void drain(int &descriptor, std::string &into)
{
    if (descriptor < 0)
        return;
    fcntl(descriptor, F_SETFL, O_NONBLOCK);
    while (descriptor >= 0 && take_available(descriptor, into)) {
    }
    close_descriptor(descriptor);
}

void record(Result &result, int status)
{
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

// Installs the seccomp filter that makes the given system calls fail; false when it cannot.
bool install_faults(const std::vector<SystemCallFault> &faults)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        return false;
    bool installed = true;
    for (const SystemCallFault &fault : faults) {
        const int call = seccomp_syscall_resolve_name(fault.call.c_str());
        const std::uint32_t action = SCMP_ACT_ERRNO(static_cast<std::uint32_t>(fault.result));
        const scmp_arg_cmp compared = fault.exact
                                          ? SCMP_CMP(fault.argument, SCMP_CMP_EQ, fault.mask)
                                          : SCMP_CMP(fault.argument, SCMP_CMP_MASKED_EQ, fault.mask, fault.mask);
        const int added = fault.mask == 0 ? seccomp_rule_add(filter, action, call, 0)
                                          : seccomp_rule_add(filter, action, call, 1, compared);
        installed = installed && call != __NR_SCMP_ERROR && added == 0;
    }
    installed = installed && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return installed;
}

bool write_text(const char *path, const std::string &text)
{
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (file >= 0)
        close(file);
    return written;
}

// Moves into a new user namespace in which only this process's own user and group are mapped, to
// themselves, as an unprivileged user may do.
bool enter_own_user_namespace()
{
    const std::string user = std::to_string(geteuid());
    const std::string group = std::to_string(getegid());
    // A process that changed its user is no longer dumpable, which gives its /proc files to root.
    return prctl(PR_SET_DUMPABLE, 1) == 0 && unshare(CLONE_NEWUSER) == 0 &&
           write_text("/proc/self/setgroups", "deny") && write_text("/proc/self/uid_map", user + " " + user + " 1") &&
           write_text("/proc/self/gid_map", group + " " + group + " 1");
}

// Points standard output or error, `descriptor`, where the run asks: the end of the test's pipe,
// another file, or nowhere.
bool redirect(int descriptor, Output where, int pipe_end, const std::filesystem::path &file)
{
    switch (where) {
    case Output::Pipe:
    case Output::ClosedPipe:
    case Output::Terminal:
        return dup2(pipe_end, descriptor) >= 0;
    case Output::DevFull:
    case Output::File: {
        const int opened = open(where == Output::DevFull ? "/dev/full" : file.c_str(), O_WRONLY);
        return opened >= 0 && dup2(opened, descriptor) >= 0;
    }
    case Output::Closed:
        return close(descriptor) == 0;
    }
    return false;
}

// Puts a terminal in place of the pipe `ends`: the test's end, [0], becomes its master side, the
// program's, [1], the terminal, which passes bytes as they are (no carriage return before a line
// feed). Once the program has ended, the master side reads what it wrote, then fails with EIO.
void open_terminal(int (&ends)[2])
{
    close(ends[0]);
    close(ends[1]);
    termios raw{};
    if (openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) != 0 || tcgetattr(ends[1], &raw) != 0)
        throw std::runtime_error("openpty failed");
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(ends[1], TCSANOW, &raw) != 0 || fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0)
        throw std::runtime_error("setting up a terminal failed");
}

// Sets the child up as the run asks, and starts the program. Exit status 126 means the setup
// failed, 127 that the program could not be started.
[[noreturn]] void child(const std::filesystem::path &folder, const RunSetup &setup, int input, int output, int error,
                        const std::filesystem::path &output_file)
{
    if (chdir(folder.c_str()) != 0)
        _exit(126);
    if (setup.input == Input::Closed)
        close(STDIN_FILENO);
    else if (dup2(input, STDIN_FILENO) < 0 ||
             (setup.input == Input::NonBlockingPipe && fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) != 0))
        _exit(126);
    if (!redirect(STDOUT_FILENO, setup.output, output, output_file) || !redirect(STDERR_FILENO, setup.error, error, ""))
        _exit(126);
    // The program gets its three standard streams and no other descriptor of the tests', so that its
    // own descriptors are numbered alike wherever the tests run.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        _exit(126);
    std::string chosen = setup.program.empty() ? program : setup.program;
    std::vector<std::string> words = setup.arguments;
    std::vector<std::string> wrapper = setup.wrapper;
    std::vector<char *> arguments;
    for (std::string &word : wrapper)
        arguments.push_back(word.data());
    if (!launcher.empty())
        arguments.push_back(launcher.data());
    arguments.push_back(chosen.data());
    for (std::string &word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    // Another user may not reach the program's folder (a TMPDIR of root's own): the program is opened
    // while the run is still root's, and started from that descriptor.
    const int program_file = setup.user ? open(arguments[0], O_RDONLY | O_CLOEXEC) : -1;
    if (setup.user && program_file < 0)
        _exit(127);
    if (setup.user && (setgroups(setup.groups.size(), setup.groups.data()) != 0 || setgid(*setup.user) != 0 ||
                       setuid(*setup.user) != 0))
        _exit(126);
    if (setup.sandboxed && !enter_own_user_namespace())
        _exit(126);
    // The tests hold files of 100 MiB and ask glibc for large pages for them (CMakePresets.json);
    // the program runs as a player's does.
    if (unsetenv("GLIBC_TUNABLES") != 0)
        _exit(126);
    // LeakSanitizer cannot run under ptrace, which a wrapper such as the syscall tracer uses.
    if (!setup.wrapper.empty() && setenv("ASAN_OPTIONS", "detect_leaks=0", 1) != 0)
        _exit(126);
    for (const auto &[name, value] : setup.environment) {
        if (setenv(name.c_str(), value.c_str(), 1) != 0)
            _exit(126);
    }
    if (setup.file_size_limit) {
        const rlimit limit{*setup.file_size_limit, *setup.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    }
    signal(SIGPIPE, SIG_DFL);
    // The Linux program must see to these signals itself. A Windows program knows no signals: under
    // Wine a file-size limit stands for a full disk, and shows only as a failed write.
    signal(SIGXFSZ, under_launcher() ? SIG_IGN : SIG_DFL);
    if (!setup.faults.empty() && !install_faults(setup.faults))
        _exit(126);
    if (program_file >= 0)
        syscall(SYS_execveat, program_file, "", arguments.data(), environ, AT_EMPTY_PATH);
    else
        execv(arguments[0], arguments.data());
    _exit(127);
}

} // namespace

Process::Process(Process &&other) noexcept
    : pid(other.pid), input(other.input), output(other.output), error(other.error),
      output_file(std::move(other.output_file)), output_bytes(std::move(other.output_bytes)),
      error_bytes(std::move(other.error_bytes)), waited_for(other.waited_for)
{
    other.pid = -1;
    other.input = other.output = other.error = -1;
}

Process &Process::operator=(Process &&other) noexcept
{
    if (this != &other) {
        Process gone(std::move(*this));
        pid = other.pid;
        input = other.input;
        output = other.output;
        error = other.error;
        output_file = std::move(other.output_file);
        output_bytes = std::move(other.output_bytes);
        error_bytes = std::move(other.error_bytes);
        waited_for = other.waited_for;
        other.pid = -1;
        other.input = other.output = other.error = -1;
    }
    return *this;
}

Process::~Process()
{
    if (pid > 0 && !waited_for) {
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_descriptor(input);
    close_descriptor(output);
    close_descriptor(error);
    if (!output_file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(output_file, ignored);
    }
}

void configure(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.substr(0, 10) == "--program=")
            program = argument.substr(10);
        else if (argument.substr(0, 11) == "--launcher=")
            launcher = argument.substr(11);
        else if (argument.substr(0, 17) == "--windows-helper=")
            windows_helper = argument.substr(17);
        else if (argument.substr(0, 17) == "--syscall-tracer=")
            syscall_tracer = argument.substr(17);
        else if (argument.substr(0, 14) == "--random-runs=")
            chosen_random_runs = std::stoi(std::string(argument.substr(14)));
        else if (argument.substr(0, 14) == "--random-seed=") {
            chosen_random_seed = static_cast<unsigned>(std::stoul(std::string(argument.substr(14))));
            random_seed_chosen = true;
        }
    }
    // Feeding input to a program that has already ended must not end the test binary.
    signal(SIGPIPE, SIG_IGN);
}

bool under_launcher()
{
    return !launcher.empty();
}

const std::string &program_path()
{
    return program;
}

const std::string &windows_helper_path()
{
    if (windows_helper.empty())
        throw std::runtime_error("the Windows helper is not set: pass --windows-helper=PATH");
    return windows_helper;
}

const std::string &syscall_tracer_path()
{
    if (syscall_tracer.empty())
        throw std::runtime_error("the syscall tracer is not set: pass --syscall-tracer=PATH");
    return syscall_tracer;
}

int random_runs(int usual)
{
    return chosen_random_runs > 0 ? chosen_random_runs : usual;
}

unsigned random_seed()
{
    return random_seed_chosen ? chosen_random_seed : std::random_device()();
}

std::chrono::milliseconds run_timeout()
{
    return under_launcher() ? std::chrono::milliseconds(180000) : std::chrono::milliseconds(120000);
}

Process start(const std::filesystem::path &folder, const RunSetup &setup)
{
    if (program.empty())
        throw std::runtime_error("the program under test is not set: pass --program=PATH");
    int input[2];
    int output[2];
    int error[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    if (setup.output == Output::ClosedPipe)
        close_descriptor(output[0]); // before the program exists, so that its first write finds no reader
    if (setup.output == Output::Terminal)
        open_terminal(output);
    if (setup.error == Output::Terminal)
        open_terminal(error);
    std::filesystem::path output_file;
    if (setup.output == Output::File) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-output-XXXXXX").string();
        const int file = mkstemp(pattern.data());
        if (file < 0)
            throw std::runtime_error("mkstemp failed");
        close(file);
        output_file = pattern;
    }
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        child(folder, setup, input[0], output[1], error[1], output_file);
    close(input[0]);
    close(output[1]);
    close(error[1]);
    Process process;
    process.pid = pid;
    process.input = input[1];
    process.output = output[0];
    process.error = error[0];
    process.output_file = output_file;
    if (setup.input == Input::Closed)
        close_descriptor(process.input);
    return process;
}

void send(Process &process, const std::string &bytes)
{
    std::size_t sent = 0;
    while (process.input >= 0 && sent < bytes.size()) {
        const ssize_t wrote = write(process.input, bytes.data() + sent, bytes.size() - sent);
        if (wrote > 0)
            sent += static_cast<std::size_t>(wrote);
        else if (errno != EINTR)
            close_descriptor(process.input);
    }
}

void close_input(Process &process)
{
    close_descriptor(process.input);
}

// Reads what comes from `descriptor` into `bytes` until `done` holds; false on timeout or end.
template <typename Done>
static bool read_until_done(int &descriptor, std::string &bytes, Done done, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (descriptor < 0 || left.count() <= 0)
            return false;
        pollfd watch{descriptor, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(left.count())) > 0)
            take_available(descriptor, bytes);
    }
    return true;
}

bool read_until(Process &process, const std::string &ending, std::chrono::milliseconds timeout)
{
    const std::string &out = process.output_bytes;
    return read_until_done(
        process.output, process.output_bytes,
        [&] {
            return out.size() >= ending.size() && out.compare(out.size() - ending.size(), ending.size(), ending) == 0;
        },
        timeout);
}

bool error_shows(Process &process, const std::string &text, std::chrono::milliseconds timeout)
{
    return read_until_done(
        process.error, process.error_bytes, [&] { return process.error_bytes.find(text) != std::string::npos; },
        timeout);
}

bool sleeps_within(const Process &process, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    const std::string stat = "/proc/" + std::to_string(process.pid) + "/stat";
    while (Clock::now() < deadline) {
        std::ifstream file(stat);
        std::string line;
        if (!std::getline(file, line))
            return false;
        // The state follows the name, which is in parentheses and may hold blanks.
        const std::size_t name_end = line.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= line.size())
            return false;
        const char state = line[name_end + 2];
        if (state == 'S')
            return true;
        if (state == 'Z' || state == 'X')
            return false;
        usleep(1000);
    }
    return false;
}

bool ends_within(const Process &process, std::chrono::milliseconds timeout)
{
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0));
    if (ended < 0)
        throw std::runtime_error("pidfd_open failed");
    pollfd watch{ended, POLLIN, 0};
    const bool did_end = poll(&watch, 1, static_cast<int>(timeout.count())) > 0;
    close(ended);
    return did_end;
}

bool still_running(const Process &process, std::chrono::milliseconds grace)
{
    return !ends_within(process, grace);
}

Result finish(Process &process, const std::string &input, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::size_t sent = 0;
    if (input.empty())
        close_input(process);
    else
        fcntl(process.input, F_SETFL, O_NONBLOCK); // poll promises room for a little, not for all of it
    // The end of the process is an event that poll can wait for, beside its pipes.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0));
    if (ended < 0)
        throw std::runtime_error("pidfd_open failed");
    Result result;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill(process.pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        std::vector<pollfd> watch{{ended, POLLIN, 0}};
        if (process.input >= 0)
            watch.push_back({process.input, POLLOUT, 0});
        if (process.output >= 0)
            watch.push_back({process.output, POLLIN, 0});
        if (process.error >= 0)
            watch.push_back({process.error, POLLIN, 0});
        if (poll(watch.data(), watch.size(), static_cast<int>(left.count())) <= 0)
            continue;
        if (watch[0].revents != 0)
            break;
        for (const pollfd &ready : watch) {
            if (ready.revents == 0)
                continue;
            if (ready.fd == process.input) {
                const ssize_t wrote = write(process.input, input.data() + sent, input.size() - sent);
                if (wrote > 0)
                    sent += static_cast<std::size_t>(wrote);
                if ((wrote < 0 && errno != EINTR && errno != EAGAIN) || sent == input.size())
                    close_input(process);
            } else if (ready.fd == process.output) {
                take_available(process.output, process.output_bytes);
            } else if (ready.fd == process.error) {
                take_available(process.error, process.error_bytes);
            }
        }
    }
    close_descriptor(ended);
    int status = 0;
    waitpid(process.pid, &status, 0);
    process.waited_for = true;
    record(result, status);
    close_input(process);
    drain(process.output, process.output_bytes);
    drain(process.error, process.error_bytes);
    if (!process.output_file.empty()) {
        std::ifstream file(process.output_file, std::ios::binary);
        process.output_bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        std::filesystem::remove(process.output_file);
        process.output_file.clear();
    }
    result.output = process.output_bytes;
    result.error = process.error_bytes;
    return result;
}

// The processes whose environment holds `entry`.
std::vector<pid_t> processes_with(const std::string &entry)
{
    std::vector<pid_t> found;
    for (const std::filesystem::directory_entry &process : std::filesystem::directory_iterator("/proc")) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environment(process.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == entry) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

void end_processes_with(const std::string &entry, std::chrono::milliseconds grace)
{
    for (const auto deadline = Clock::now() + grace; Clock::now() < deadline && !processes_with(entry).empty();)
        usleep(20000);
    // A process that outlives the grace is stuck: the log names it, for the time it cost.
    for (const pid_t process : processes_with(entry)) {
        std::ifstream command("/proc/" + std::to_string(process) + "/cmdline");
        std::string words((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
        std::replace(words.begin(), words.end(), '\0', ' ');
        std::fprintf(stderr, "still running after %lld ms, and ended now: %d %s\n",
                     static_cast<long long>(grace.count()), static_cast<int>(process), words.c_str());
        kill(process, SIGKILL);
    }
}

Result run(const std::filesystem::path &folder, const std::string &input, const RunSetup &setup)
{
    Process process = start(folder, setup);
    return finish(process, input);
}

} // namespace velmora_test
