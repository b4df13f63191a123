// What the framework's tests need to make contexts of their own: embedded pages compressed as
// the context generator stores them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace shellkit::testing {

std::vector<std::uint8_t> brotli(std::string_view text);

}  // namespace shellkit::testing
