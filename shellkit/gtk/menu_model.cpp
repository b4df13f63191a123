/*
 * Maps predefined menu kinds to their Linux labels and standard shortcuts. It also checks that
 * every explicit MenuItem accelerator in a menu converts to GTK's form. Labels that name the
 * application fall back to the bare verb when the product name is empty, and the About label
 * prefers the name from the item's own about details.
 */
#include "menu_model.hpp"

#include "accelerator.hpp"

namespace shellkit::gtk {

std::string predefined_label(const PredefinedItem& item, std::string_view product_name) {
    std::string product(product_name);
    auto with_product = [&](std::string verb) {
        // With an empty product name this gives "Quit"; with "Notes" it gives "Quit Notes".
        return product.empty() ? verb : verb + " " + product;
    };
    switch (item.kind) {
        case Predefined::About:
            if (item.about && item.about->name) return "About " + *item.about->name;
            return with_product("About");
        case Predefined::Hide:
            return with_product("Hide");
        case Predefined::HideOthers:
            return "Hide Others";
        case Predefined::ShowAll:
            return "Show All";
        case Predefined::Quit:
            return with_product("Quit");
        case Predefined::CloseWindow:
            return "Close Window";
        case Predefined::Undo:
            return "Undo";
        case Predefined::Redo:
            return "Redo";
        case Predefined::Cut:
            return "Cut";
        case Predefined::Copy:
            return "Copy";
        case Predefined::Paste:
            return "Paste";
        case Predefined::SelectAll:
            return "Select All";
        case Predefined::Minimize:
            return "Minimize";
        case Predefined::Maximize:
            return "Maximize";
    }
    // Reached only for a value outside the listed enumerators, which yields an empty label.
    return {};
}

std::optional<std::string_view> predefined_accelerator(Predefined kind) {
    switch (kind) {
        case Predefined::Quit:
            return "CmdOrCtrl+Q";
        case Predefined::CloseWindow:
            return "CmdOrCtrl+W";
        case Predefined::Undo:
            return "CmdOrCtrl+Z";
        case Predefined::Redo:
            return "CmdOrCtrl+Shift+Z";
        case Predefined::Cut:
            return "CmdOrCtrl+X";
        case Predefined::Copy:
            return "CmdOrCtrl+C";
        case Predefined::Paste:
            return "CmdOrCtrl+V";
        case Predefined::SelectAll:
            return "CmdOrCtrl+A";
        case Predefined::Minimize:
            return "CmdOrCtrl+M";
        // About, Hide, HideOthers, ShowAll and Maximize fall here and have no standard shortcut.
        default:
            return std::nullopt;
    }
}

Result<> check_accelerators(const Menu& menu) {
    for (const Submenu& submenu : menu.submenus)
        for (const MenuEntry& entry : submenu.entries)
            if (const auto* item = std::get_if<MenuItem>(&entry); item && item->accelerator) {
                if (auto parsed = gtk_accelerator(*item->accelerator); !parsed)
                    return fail("menu item `" + item->id + "`: " + parsed.error().text);
            }
    return {};
}

}  // namespace shellkit::gtk
