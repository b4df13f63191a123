// The facilities an application registers as plug-ins: native dialogs (facilities/dialog/), and
// persistence of window size, position and state (facilities/window_state/). Each adds its member to
// the global script API; its calls travel as commands named "<facility>.<call>", which the
// command table governs like any other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shellkit/app.hpp"
#include "shellkit/window_state.hpp"

namespace shellkit::plugins {

inline constexpr std::string_view kDialog = "dialog";
inline constexpr std::string_view kWindowState = "window_state";

Plugin dialog();

struct WindowStateOptions {
    // Which aspects are saved and restored (window_state::Aspect bits): all of them unless said.
    std::uint32_t aspects = window_state::kAllAspects;
    // Labels of windows whose state is neither saved nor restored.
    std::vector<std::string> excluded_windows;
    std::string file_name = "window-state.json";
};

Plugin window_state(WindowStateOptions options = {});

// Every facility of the framework, by the name an application's configuration lists it under,
// with its plug-in in its default form. The code generator compiles in the page scripts of those
// a configuration lists from here, so a new facility is a folder of its own under facilities/
// (its source and its permission manifest) and one line in this list (facilities/facilities.cpp).
struct FacilityDeclaration {
    std::string_view name;
    Plugin (*make)();
};
std::span<const FacilityDeclaration> facilities();
// The declaration named `name`, or none.
const FacilityDeclaration* facility(std::string_view name);

}  // namespace shellkit::plugins
