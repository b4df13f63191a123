#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quenmar {

// Fills each "{}" of a template, in order, with the next argument.
std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args);

bool valid_utf8(std::string_view text);

// A path as a user reads it: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace quenmar
