/*
 * Holds the fixed table of built-in facilities by name and factory, and finds one by name with a
 * linear search, returning null when none matches.
 */
#include <algorithm>
#include <array>

#include "shellkit/plugins.hpp"

namespace shellkit::plugins {
namespace {

constexpr std::array<FacilityDeclaration, 2> kFacilities{{
    {kDialog, dialog},
    {kWindowState, [] { return window_state(); }},
}};

}  // namespace

std::span<const FacilityDeclaration> facilities() { return kFacilities; }

const FacilityDeclaration* facility(std::string_view name) {
    auto found = std::ranges::find(kFacilities, name, &FacilityDeclaration::name);
    return found == kFacilities.end() ? nullptr : &*found;
}

}  // namespace shellkit::plugins
