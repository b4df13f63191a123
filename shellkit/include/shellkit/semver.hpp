#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shellkit/result.hpp"

namespace shellkit {

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]" as semver.org defines it.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;

    static Result<SemVer> parse(std::string_view text);
    std::string to_string() const;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

}  // namespace shellkit
