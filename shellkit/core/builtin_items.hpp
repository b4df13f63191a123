// Core's own: the action of a built-in menu item.
#pragma once

#include "shellkit/app.hpp"

namespace shellkit {

// Runs the item's action on the given window (the focused one, else the one whose menu was used).
void run_builtin_item(App& app, const PredefinedItem& item, const WindowHandle& window);

}  // namespace shellkit
