// What the GTK backend's tests share: clicks on menu items, and runs that cannot hang.
#pragma once

#include <string_view>

#include "shellkit/app.hpp"

namespace shellkit::testing {

// Activates the menu item with this label in the menu bar of the window with this title, as a
// click would; false when there is no such item.
bool activate_menu_item(std::string_view title, std::string_view label);

// Runs the application's loop; a stuck test fails and ends with status 99 after a minute.
int run_with_time_limit(App& app, RunEventCallback callback);

}  // namespace shellkit::testing
