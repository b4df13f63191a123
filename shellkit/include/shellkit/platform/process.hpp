// Child processes: started tied to this process's life, watched for their end, killed and
// reaped. Dropping a handle never signals or waits for its process.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shellkit/platform/descriptor.hpp"
#include "shellkit/result.hpp"

namespace shellkit::platform {

using ProcessId = int;

ProcessId current_process_id();

// How a child ended, as the system's wait reports it.
struct ExitStatus {
    int raw = 0;
    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string describe() const;
};

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    // Set in this order on top of this process's own environment, each replacing an inherited
    // variable of the same name.
    std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
  public:
    // Starts the program with the default signal dispositions and an empty signal mask. The
    // child is killed when this process ends, however it ends: it never outlives its parent.
    static Result<ChildProcess> spawn(const Command& command);

    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
    // A live child that is replaced is killed and reaped first, never left running unowned.
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;

    ProcessId pid() const { return pid_; }
    // The status when the child has ended (collecting it), nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // SIGKILL, unless the status has already been collected. A handle without a process (moved
    // from) fails here and in the waits instead of signalling or waiting for another process.
    Result<> kill();
    Result<ExitStatus> wait();

  private:
    explicit ChildProcess(ProcessId pid) : pid_(pid) {}
    Result<> owns_process() const;

    ProcessId pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Kills the child and waits for it, ignoring the errors of both.
void kill_and_reap(ChildProcess& child);

// A descriptor that becomes readable when a process ends, for wait_for_input or an event loop.
// It does not collect the process's status: its parent still reaps it.
class ExitWatch {
  public:
    // Fails where the system cannot watch that process (no such process, an old kernel).
    static SystemResult<ExitWatch> open(ProcessId process);
    int descriptor() const { return fd_.get(); }

  private:
    explicit ExitWatch(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// Runs `work` on a new thread with this name and stack size, and waits for it to end.
SystemResult<> run_on_worker_thread(std::string_view name, std::size_t stack_size,
                                    std::function<void()> work);

}  // namespace shellkit::platform
