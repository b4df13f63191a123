#include "child_process.hpp"
#include "shell.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace quenmar {
namespace {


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

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!command.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, command.working_dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The shell may block or ignore signals; the service starts with the defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_strings{command.program.string()};
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_strings = merged_environment(command);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    pid_t pid = -1;
    int error = posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(),
                            envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return shellkit::fail(os_error_text(error));
    return ChildProcess(pid);
}

shellkit::Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return status_;
    int raw = 0;
    pid_t result;
    do result = waitpid(pid_, &raw, WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result < 0) return shellkit::fail(os_error_text(errno));
    if (result == 0) return std::optional<ExitStatus>{};
    status_ = ExitStatus{raw};
    return status_;
}

shellkit::Result<> ChildProcess::kill() {
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return shellkit::fail(os_error_text(errno));
    return {};
}

shellkit::Result<ExitStatus> ChildProcess::wait() {
    if (status_) return *status_;
    int raw = 0;
    pid_t result;
    do result = waitpid(pid_, &raw, 0);
    while (result < 0 && errno == EINTR);
    if (result < 0) return shellkit::fail(os_error_text(errno));
    status_ = ExitStatus{raw};
    return *status_;
}

void kill_and_reap(ChildProcess& child) {
    (void)child.kill();
    (void)child.wait();
}

}  // namespace quenmar
