// A spawned child process: polled without blocking, killed and reaped. Dropping a handle never
// signals or waits for the process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shellkit/result.hpp"

namespace quenmar {

// How a child ended, as wait(2) reports it.
struct ExitStatus {
    int raw = 0;
    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string describe() const;
};

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    // Set in this order on top of the shell's own environment, each replacing an inherited
    // variable of the same name.
    std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
  public:
    static shellkit::Result<ChildProcess> spawn(const Command& command);

    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
    // A live child that is replaced is killed and reaped first, never left running unowned.
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;

    pid_t pid() const { return pid_; }
    // The status when the child has ended (collecting it), nothing while it runs.
    shellkit::Result<std::optional<ExitStatus>> try_wait();
    // SIGKILL, unless the status has already been collected. A handle without a process (moved
    // from) fails here and in the waits instead of signalling or waiting for another process.
    shellkit::Result<> kill();
    shellkit::Result<ExitStatus> wait();

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    shellkit::Result<> owns_process() const;

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Kills the child and waits for it, ignoring the errors of both.
void kill_and_reap(ChildProcess& child);

}  // namespace quenmar
