/*
 * Reads the test-root variable from the environment to tell test mode from release mode, and
 * writes whole files through the platform layer.
 */
#include "shell.hpp"

#include <cstdlib>

#include "shellkit/platform/files.hpp"

namespace quenmar {

std::optional<std::string_view> test_root_value() {
    // The name is copied into a std::string because getenv needs a null-terminated string.
    const char* value = std::getenv(std::string(kTestRootVariable).c_str());
    if (!value) return std::nullopt;
    return value;
}

bool test_mode() { return test_root_value().has_value(); }

shellkit::Result<> write_whole_file(const std::filesystem::path& path, std::string_view content) {
    return shellkit::platform::write_file(path, content);
}

}  // namespace quenmar
