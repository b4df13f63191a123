/*
 * Starts a child process with fork and execve and tracks it through a ChildProcess handle whose
 * cached status_ is shared by try_wait, wait and kill. spawn prepares argv and the environment
 * before fork and learns whether execve succeeded from a close-on-exec pipe. Move assignment kills
 * and reaps any process the handle still holds before taking over another handle's process, and
 * owns_process stops calls on an empty handle.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shell.hpp"

extern char** environ;

namespace quenmar {
namespace {

// Entries named like an override are removed before NAME=value is appended, so each override
// appears once, at the end, with the last value winning.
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

// The pointers point into strings, so strings must outlive the result and keep its size.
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
    // The service must not outlive a shell that is killed or crashes.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The shell may block or handle signals; the service starts with the defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A failed chdir skips execve, and its errno is the one reported.
    if (command.working_dir.empty() || chdir(command.working_dir.c_str()) == 0)
        execve(command.program.c_str(), argv, envp);
    int error = errno;
    while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

}  // namespace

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

shellkit::Result<ChildProcess> ChildProcess::spawn(const Command& command) {
    // Everything the child needs is prepared before the fork.
    std::vector<std::string> argv_strings{command.program.string()};
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = merged_environment(command);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return shellkit::fail(os_error_text(errno));
    // Read before fork; the child exits if getppid differs, meaning the parent died before the
    // death signal was set.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return shellkit::fail(os_error_text(error));
    }
    if (pid == 0) exec_child(command, argv.data(), envp.data(), parent, report[1]);

    close(report[1]);
    int error = 0;
    ssize_t got;
    do got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    // End of file means the exec closed the pipe; read errors take this path too.
    if (got <= 0) return ChildProcess(pid);
    // The exec failed: collect the child before reporting.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return shellkit::fail(os_error_text(error));
}

// A process this handle still holds is killed and reaped first, so it is neither left running nor
// left unreaped; other ends with pid -1 and no status, which owns_process rejects.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    if (pid_ > 0) kill_and_reap(*this);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    return *this;
}

shellkit::Result<> ChildProcess::owns_process() const {
    // kill(2) and waitpid(2) read 0 and -1 as "every process of the group" and "any child".
    if (pid_ <= 0) return shellkit::fail("the handle holds no child process");
    return {};
}

shellkit::Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    // A collected status is returned again without calling waitpid, which could not reap the pid a
    // second time.
    if (status_) return status_;
    SK_TRY_VOID(owns_process());
    int raw = 0;
    pid_t result;
    do result = waitpid(pid_, &raw, WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result < 0) return shellkit::fail(os_error_text(errno));
    if (result == 0) return std::optional<ExitStatus>{};
    status_ = ExitStatus{raw};
    return status_;
}

// Does nothing once the status is known, since a reaped pid may already be reused.
shellkit::Result<> ChildProcess::kill() {
    if (status_) return {};
    SK_TRY_VOID(owns_process());
    if (::kill(pid_, SIGKILL) != 0) return shellkit::fail(os_error_text(errno));
    return {};
}

shellkit::Result<ExitStatus> ChildProcess::wait() {
    if (status_) return *status_;
    SK_TRY_VOID(owns_process());
    int raw = 0;
    pid_t result;
    do result = waitpid(pid_, &raw, 0);
    while (result < 0 && errno == EINTR);
    if (result < 0) return shellkit::fail(os_error_text(errno));
    status_ = ExitStatus{raw};
    return *status_;
}

// Errors are ignored: on an empty or already reaped handle both calls return early.
void kill_and_reap(ChildProcess& child) {
    (void)child.kill();
    (void)child.wait();
}

}  // namespace quenmar
