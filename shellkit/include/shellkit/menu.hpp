// Menus are data: own items with an identifier, label and accelerator, predefined items whose
// behaviour the platform supplies, separators and submenus. A backend only maps the model onto
// its toolkit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shellkit/result.hpp"

namespace shellkit {

class App;

struct AboutMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
};

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    // Accelerator notation: "CmdOrCtrl+Shift+/", "CmdOrCtrl+=", "CmdOrCtrl+1".
    std::optional<std::string> accelerator;
};

enum class Predefined {
    About,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
};

struct PredefinedItem {
    Predefined kind;
    std::optional<AboutMetadata> about;
};

struct Separator {};

using MenuEntry = std::variant<MenuItem, PredefinedItem, Separator>;

struct Submenu {
    std::string title;
    std::vector<MenuEntry> entries;
};

struct Menu {
    std::vector<Submenu> submenus;
};

using MenuHandler = std::function<void(App&, std::string_view id)>;

// What an entry shows: an own item's label, or the platform's label of a predefined item (which
// may name the product); empty for a separator.
std::string entry_label(const MenuEntry& entry, std::string_view product_name);
// An own item's accelerator, or a predefined item's standard one.
std::optional<std::string_view> entry_accelerator(const MenuEntry& entry);
// Every accelerator of the menu must be understood before any of it is shown.
Result<> check_accelerators(const Menu& menu);

}  // namespace shellkit
