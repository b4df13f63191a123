#pragma once

#include <utility>

#include "runtime.hpp"

namespace shellkit::gtk {

struct MenuBar {
    GObjectPtr<GtkWidget> bar;
    GObjectPtr<GtkAccelGroup> accelerators;
};

// The application menu as a menu bar for one window, with that window's accelerator group.
// The menu's accelerators must have passed check_accelerators().
MenuBar build_menu_bar(GtkRuntime& runtime, App& app, ShellWindow& owner, const Menu& menu);

}  // namespace shellkit::gtk
