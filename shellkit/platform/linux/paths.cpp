// The application's folders as the XDG base directories name them, and the executable as the
// kernel reports it.
#include <cstdlib>
#include <system_error>

#include "shellkit/paths.hpp"

namespace shellkit::paths {

namespace fs = std::filesystem;

Result<fs::path> executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return exe;
}

namespace {

Result<fs::path> xdg_dir(const char* variable, const fs::path& fallback,
                         std::string_view identifier) {
    const char* set = std::getenv(variable);
    // An empty or relative value is invalid and must be ignored.
    if (set && set[0] == '/') return fs::path(set) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return fail("the home directory is unknown (HOME is not set)");
    return fs::path(home) / fallback / identifier;
}

}  // namespace

Result<fs::path> app_data_dir(std::string_view identifier) {
    return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share", identifier);
}

Result<fs::path> app_config_dir(std::string_view identifier) {
    return xdg_dir("XDG_CONFIG_HOME", ".config", identifier);
}

fs::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp) return fs::path(tmp);
    return fs::path("/tmp");
}

}  // namespace shellkit::paths
