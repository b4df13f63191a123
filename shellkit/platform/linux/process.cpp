/*
 * Starts child processes on Linux and tracks them through a ChildProcess handle, and also offers a
 * pidfd exit watch and a helper that runs work on a named thread. spawn builds argv and the merged
 * environment before fork, so the child makes only async-signal-safe calls. It then learns the
 * outcome of execve from a close-on-exec pipe: end of file means success, and an int carries the
 * child's errno. try_wait, wait and kill share the cached status_, so once a status is collected
 * they answer from it and never touch the pid again.
 */
#include "shellkit/platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace shellkit::platform {
namespace {

// Copies the current environment, then for each override drops entries matching NAME followed by
// '=' (so PATH does not drop PATHEXT=...) and appends NAME=value. Example: HOME=/root with
// override {HOME, /tmp} leaves HOME=/tmp at the end. If a name repeats in env, only its last value
// is kept.
std::vector<std::string> merged_environment(const Command& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    for (const auto& [name, value] : command.env) {
        std::erase_if(entries, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Builds the null-terminated array execve expects, pointing into strings, so strings must stay
// alive and unresized while the array is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child: only async-signal-safe calls until exec. Reports a failure as the
// errno value on the pipe, which the successful exec closes.
[[noreturn]] void exec_child(const Command& command, char* const* argv, char* const* envp,
                             pid_t parent, int report) {
    // The child must not outlive a parent that is killed or crashes.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The parent may block or handle signals; the child starts with the defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // If chdir fails, execve is skipped and chdir's errno is reported; an empty working_dir keeps
    // the parent's directory.
    if (command.working_dir.empty() || chdir(command.working_dir.c_str()) == 0)
        execve(command.program.c_str(), argv, envp);
    int error = errno;
    while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

ProcessId current_process_id() { return ::getpid(); }

// Example: exit(3) gives "exit status: 3"; death by signal 9 gives "signal: 9 (SIGKILL)", because
// sigabbrev_np returns the name without SIG, or null for an unknown number.
std::string ExitStatus::describe() const {
    if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        int signal = WTERMSIG(raw);
        std::string text = "signal: " + std::to_string(signal);
        if (const char* name = sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    return "unrecognised wait status: " + std::to_string(raw);
}

Result<ChildProcess> ChildProcess::spawn(const Command& command) {
    // Everything the child needs is prepared before the fork.
    std::vector<std::string> argv_strings{command.program.string()};
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = merged_environment(command);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    // Close-on-exec, so a successful execve closes the child's write end; once the parent closes
    // its own write end too, the read below sees end of file.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    // Taken before fork so the child can tell, through getppid, that the parent died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return fail(os_error_text(error));
    }
    if (pid == 0) exec_child(command, argv.data(), envp.data(), parent, report[1]);

    close(report[1]);
    int error = 0;
    ssize_t got;
    do got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    // got is 0 at end of file, meaning the exec succeeded; a read error other than EINTR is
    // treated the same way.
    if (got <= 0) return ChildProcess(pid);
    // The exec failed: collect the child before reporting.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(error));
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return status_;
    SK_TRY_VOID(owns_process());
    int raw = 0;
    pid_t result;
    do result = waitpid(pid_, &raw, WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result < 0) return fail(os_error_text(errno));
    if (result == 0) return std::optional<ExitStatus>{};
    // Cached because a reaped pid cannot be waited on again; a second waitpid would fail with
    // ECHILD.
    status_ = ExitStatus{raw};
    return status_;
}

Result<> ChildProcess::kill() {
    // Once reaped, the pid may belong to an unrelated process, so a finished child is not
    // signalled.
    if (status_) return {};
    SK_TRY_VOID(owns_process());
    if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
    return {};
}

Result<ExitStatus> ChildProcess::wait() {
    if (status_) return *status_;
    SK_TRY_VOID(owns_process());
    int raw = 0;
    pid_t result;
    do result = waitpid(pid_, &raw, 0);
    while (result < 0 && errno == EINTR);
    if (result < 0) return fail(os_error_text(errno));
    status_ = ExitStatus{raw};
    return *status_;
}

// The pidfd becomes readable when the process exits. Pids 0 and below are rejected before the
// syscall, and builds without SYS_pidfd_open return function_not_supported.
SystemResult<ExitWatch> ExitWatch::open(ProcessId process) {
#ifdef SYS_pidfd_open
    if (process <= 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
    Fd fd(static_cast<int>(syscall(SYS_pidfd_open, process, 0)));
    if (!fd.valid()) return std::unexpected(last_error());
    return ExitWatch(std::move(fd));
#else
    (void)process;
    return std::unexpected(std::make_error_code(std::errc::function_not_supported));
#endif
}

SystemResult<> run_on_worker_thread(std::string_view name, std::size_t stack_size,
                                    std::function<void()> work) {
    struct Work {
        std::string name;
        std::function<void()> run;
    } job{std::string(name), std::move(work)};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    // job lives on this stack and the thread receives its address; this holds only because
    // pthread_join below waits for the thread before job goes out of scope.
    int error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* job = static_cast<Work*>(data);
            // Linux keeps 15 characters of a thread's name.
            pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
            job->run();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
    // The caller blocks until work has run, so only the stack size and thread name differ from
    // calling work directly.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace shellkit::platform
