/*
 * Linux system helpers: random_bytes fills the whole buffer from getrandom, looping because one
 * call may return fewer bytes than asked, and system_opener names the desktop open command.
 */
#include "shellkit/platform/system.hpp"

#include <sys/random.h>

#include <cerrno>

namespace shellkit::platform {

SystemResult<> random_bytes(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::string_view system_opener() { return "xdg-open"; }

}  // namespace shellkit::platform
