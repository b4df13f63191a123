// What a child process handle does the same way on every platform: only spawning, waiting and
// signalling reach the system, in the platform's own folder.
#include "shellkit/platform/process.hpp"

namespace shellkit::platform {

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    if (pid_ > 0) kill_and_reap(*this);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    return *this;
}

Result<> ChildProcess::owns_process() const {
    // kill(2) and waitpid(2) read 0 and -1 as "every process of the group" and "any child".
    if (pid_ <= 0) return fail("the handle holds no child process");
    return {};
}

void kill_and_reap(ChildProcess& child) {
    (void)child.kill();
    (void)child.wait();
}

}  // namespace shellkit::platform
