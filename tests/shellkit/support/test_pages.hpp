// What the framework's tests need to make contexts of their own: embedded pages compressed as
// the context generator stores them, and commands declared as it declares them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/permissions.hpp"

namespace shellkit::testing {

std::vector<std::uint8_t> brotli(std::string_view text);

// A local grant to these windows for `command`, declared by the part the generator would find it
// in: "<part>.<call>" is the framework's or a facility's, a bare name the application's own.
inline Grant local_grant_for(std::string_view command, std::vector<std::string> windows) {
    auto dot = command.find('.');
    return Grant{.local = true,
                 .windows = std::move(windows),
                 .part = dot == std::string_view::npos ? "" : std::string(command.substr(0, dot))};
}

}  // namespace shellkit::testing
