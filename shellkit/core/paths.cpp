/*
 * Finds the "Resources" directory two levels above an executable, as "/A/Contents/Resources" for
 * "/A/Contents/MacOS/app", and fails when none is there.
 */
#include "shellkit/paths.hpp"

#include <system_error>

namespace shellkit::paths {

namespace fs = std::filesystem;

Result<fs::path> resource_dir_for(const fs::path& exe) {
    fs::path resources = exe.parent_path().parent_path() / "Resources";
    std::error_code ec;
    if (!fs::is_directory(resources, ec))
        return fail("no resource directory at " + resources.string());
    return resources;
}

}  // namespace shellkit::paths
