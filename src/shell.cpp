#include "shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quenmar {

std::optional<std::string_view> test_root_value() {
    const char* value = std::getenv(std::string(kTestRootVariable).c_str());
    if (!value) return std::nullopt;
    return value;
}

bool test_mode() { return test_root_value().has_value(); }

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

shellkit::Result<> write_whole_file(const std::filesystem::path& path, std::string_view content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return shellkit::fail(os_error_text(errno));
    while (!content.empty()) {
        ssize_t written = write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            close(fd);
            return shellkit::fail(os_error_text(error));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (close(fd) != 0) return shellkit::fail(os_error_text(errno));
    return {};
}

}  // namespace quenmar
