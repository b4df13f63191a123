// What the platform supplies for predefined menu items on Linux: labels and standard
// shortcuts. Pure, tested without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shellkit/menu.hpp"
#include "shellkit/result.hpp"

namespace shellkit::gtk {

std::string predefined_label(const PredefinedItem& item, std::string_view product_name);
// The standard shortcut in menu notation, when the item has one.
std::optional<std::string_view> predefined_accelerator(Predefined kind);
// Every accelerator of the menu must be understood before any of it is shown.
Result<> check_accelerators(const Menu& menu);

}  // namespace shellkit::gtk
