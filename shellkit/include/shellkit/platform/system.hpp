// Small things the system gives: random bytes and the program that opens documents. The
// application's folders and the executable's path are in shellkit/paths.hpp, the requests to
// end in shellkit/quit_signals.hpp; each platform implements them too.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "shellkit/platform/descriptor.hpp"

namespace shellkit::platform {

// Fills the buffer from the system's cryptographically secure source.
SystemResult<> random_bytes(std::span<std::byte> buffer);

// The program the system opens addresses and documents with, in the user's own applications;
// it takes the address or path as its one argument.
std::string_view system_opener();

}  // namespace shellkit::platform
