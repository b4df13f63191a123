// The application's paths. Each platform implements them the way its desktop names them (the
// Linux mapping: XDG base directories, /proc/self/exe); only the bundle's layout is core's.
#pragma once

#include <filesystem>
#include <string_view>

#include "shellkit/result.hpp"

namespace shellkit::paths {

// The running executable, as the operating system reports it.
Result<std::filesystem::path> executable();
// <exe>/../../Resources, when it is an existing directory.
Result<std::filesystem::path> resource_dir_for(const std::filesystem::path& executable);
// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>; not created.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);
// $XDG_CONFIG_HOME/<identifier>, or ~/.config/<identifier>; not created.
Result<std::filesystem::path> app_config_dir(std::string_view identifier);
// TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

}  // namespace shellkit::paths
