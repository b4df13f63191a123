// Activates the menu item with this label in the menu bar of the window with this title, as a
// click would; false when there is no such item.
#pragma once

#include <string_view>

namespace shellkit::testing {

bool activate_menu_item(std::string_view title, std::string_view label);

}  // namespace shellkit::testing
