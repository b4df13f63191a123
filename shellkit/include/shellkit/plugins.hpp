// The two facilities the shell registers as plug-ins: native dialogs (core/dialog.cpp), and
// persistence of window size, position and state (core/window_state.cpp). Each adds its member to
// the global script API; its calls travel as commands named "<facility>.<call>", which the
// command table governs like any other.
#pragma once

#include <cstdint>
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

}  // namespace shellkit::plugins
