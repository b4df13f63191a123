/*
 * Linux helpers for descriptors: the text for an errno value, closing an owned descriptor, and one
 * poll over several descriptors that reports which of them have something to read.
 */
#include "shellkit/platform/descriptor.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace shellkit::platform {

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// std::exchange stores -1 before close() runs, so the descriptor is closed at most once and a
// second reset() does nothing.
void Fd::reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

SystemResult<std::vector<bool>> wait_for_input(std::span<const int> descriptors,
                                               std::chrono::milliseconds longest) {
    std::vector<pollfd> watched;
    for (int fd : descriptors) watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    // poll() skips entries with a negative descriptor.
    int ready = ::poll(watched.data(), watched.size(),
                       static_cast<int>(std::clamp<long long>(longest.count(), 0, INT_MAX)));
    std::vector<bool> woke(watched.size(), false);
    if (ready < 0 && errno != EINTR)
        return std::unexpected(std::error_code(errno, std::system_category()));
    // A timeout and an interruption by a signal (EINTR) both return all false, so the caller
    // treats a signal like a timeout and simply waits again.
    if (ready <= 0) return woke;
    for (std::size_t i = 0; i < watched.size(); ++i) woke[i] = watched[i].revents != 0;
    return woke;
}

}  // namespace shellkit::platform
