/*
 * Builds a GtkMenuBar from a Menu. Each submenu becomes a titled item over a GtkMenu, and every
 * submenu shares the bar's single accelerator group. Each entry becomes an item whose activate
 * signal carries a heap MenuAction, which reports the entry to the host with the window's label.
 * Accelerators go from menu notation through parse_accelerator and gtk_binding into GTK binding
 * strings and are attached as visible accelerators. The returned MenuBar owns both the bar and the
 * group.
 */
#include "menu_bar.hpp"

#include <array>
#include <string_view>
#include <variant>

#include "runtime.hpp"

namespace shellkit::gtk {
namespace {

// One row per key: the character used in the notation, GTK's key name for it, and the key name GTK
// reports while Shift is held.
struct ShiftedKey {
    char key;
    std::string_view name;
    std::string_view shifted;
};

// The US layout, which our shortcuts are written for.
constexpr std::array<ShiftedKey, 21> kCharacterKeys{{
    {'1', "1", "exclam"},        {'2', "2", "at"},
    {'3', "3", "numbersign"},    {'4', "4", "dollar"},
    {'5', "5", "percent"},       {'6', "6", "asciicircum"},
    {'7', "7", "ampersand"},     {'8', "8", "asterisk"},
    {'9', "9", "parenleft"},     {'0', "0", "parenright"},
    {',', "comma", "less"},      {'.', "period", "greater"},
    {'/', "slash", "question"},  {'=', "equal", "plus"},
    {'-', "minus", "underscore"}, {';', "semicolon", "colon"},
    {'\'', "apostrophe", "quotedbl"}, {'[', "bracketleft", "braceleft"},
    {']', "bracketright", "braceright"}, {'\\', "backslash", "bar"},
    {'`', "grave", "asciitilde"},
}};

struct MenuAction {
    GtkRuntime* runtime;
    std::string window_label;
    MenuEntry entry;
};

void on_activate(GtkMenuItem*, MenuAction* action) {
    // The entry and label are copies held by the action, so the report does not depend on the Menu
    // outliving the bar.
    action->runtime->host().menu_entry_activated(action->entry, action->window_label);
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accelerators, std::string_view notation) {
    auto parsed = parse_accelerator(notation);
    // An accelerator that fails to parse is skipped without notice; check_accelerators is meant to
    // have rejected it before this point.
    if (!parsed) return;
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(gtk_binding(*parsed).c_str(), &key, &modifiers);
    // gtk_accelerator_parse leaves key at 0 for a binding it cannot read, and then no accelerator
    // is attached.
    if (key)
        gtk_widget_add_accelerator(item, "activate", accelerators, key, modifiers,
                                   GTK_ACCEL_VISIBLE);
}

GtkWidget* build_item(GtkRuntime& runtime, const std::string& window_label, const MenuEntry& entry,
                      GtkAccelGroup* accelerators) {
    // Separators get no label, signal or accelerator.
    if (std::holds_alternative<Separator>(entry)) return gtk_separator_menu_item_new();
    const std::string& product = runtime.host().context().identity.product_name;
    GtkWidget* item = gtk_menu_item_new_with_label(entry_label(entry, product).c_str());
    // Only a plain MenuItem carries an enabled flag; the other kinds of entry stay sensitive.
    if (const auto* own = std::get_if<MenuItem>(&entry)) gtk_widget_set_sensitive(item, own->enabled);
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate),
                          new MenuAction{&runtime, window_label, entry},
                          delete_signal_payload<MenuAction>, GConnectFlags{});
    if (auto accelerator = entry_accelerator(entry))
        add_accelerator(item, accelerators, *accelerator);
    return item;
}

}  // namespace

std::string gtk_binding(const Accelerator& accelerator) {
    std::string key = accelerator.key;
    bool shift = accelerator.shift;
    for (const auto& character : kCharacterKeys) {
        // Only a one-character key can match a row. With Primary and Shift, "/" becomes "question"
        // and Shift is cleared, giving "<Primary>question". The letter "a" matches no row, so
        // Shift stays and the result is "<Primary><Shift>a".
        if (key.size() != 1 || character.key != key[0]) continue;
        key = shift ? character.shifted : character.name;
        shift = false;
        break;
    }
    std::string out;
    if (accelerator.primary) out += "<Primary>";
    if (shift) out += "<Shift>";
    if (accelerator.alt) out += "<Alt>";
    if (accelerator.super) out += "<Super>";
    return out + key;
}

MenuBar build_menu_bar(GtkRuntime& runtime, const std::string& window_label, const Menu& menu) {
    MenuBar result{GObjectPtr<GtkWidget>::adopt(gtk_menu_bar_new()),
                   GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new())};
    for (const Submenu& submenu : menu.submenus) {
        GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        // Giving each GtkMenu the bar's group lets its items show and respond to the accelerators
        // added to that group.
        gtk_menu_set_accel_group(GTK_MENU(items), result.accelerators.get());
        for (const MenuEntry& entry : submenu.entries)
            gtk_menu_shell_append(GTK_MENU_SHELL(items),
                                  build_item(runtime, window_label, entry,
                                             result.accelerators.get()));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(result.bar.get()), title);
    }
    return result;
}

}  // namespace shellkit::gtk
