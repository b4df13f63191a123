#include "menu_bar.hpp"

#include <variant>

#include "accelerator.hpp"
#include "closures.hpp"
#include "menu_model.hpp"

namespace shellkit::gtk {
namespace {

struct MenuAction {
    GtkRuntime* runtime;
    App* app;
    std::weak_ptr<ShellWindow> owner;
    std::variant<std::string, PredefinedItem> what;
};

void on_activate(GtkMenuItem*, MenuAction* action) {
    if (const auto* id = std::get_if<std::string>(&action->what)) {
        action->app->menu_activated(*id);
        return;
    }
    auto owner = action->owner.lock();
    action->runtime->run_predefined(std::get<PredefinedItem>(action->what), owner.get());
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accelerators, std::string_view notation) {
    auto parsed = gtk_accelerator(notation);
    if (!parsed) return;
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(parsed->c_str(), &key, &modifiers);
    if (key)
        gtk_widget_add_accelerator(item, "activate", accelerators, key, modifiers,
                                   GTK_ACCEL_VISIBLE);
}

GtkWidget* build_item(const MenuEntry& entry, const MenuAction& base, GtkAccelGroup* accelerators,
                      std::string_view product_name) {
    if (std::holds_alternative<Separator>(entry)) return gtk_separator_menu_item_new();
    auto* action = new MenuAction(base);
    GtkWidget* item = nullptr;
    std::optional<std::string> accelerator;
    if (const auto* own = std::get_if<MenuItem>(&entry)) {
        item = gtk_menu_item_new_with_label(own->label.c_str());
        gtk_widget_set_sensitive(item, own->enabled);
        accelerator = own->accelerator;
        action->what = own->id;
    } else {
        const auto& predefined = std::get<PredefinedItem>(entry);
        item = gtk_menu_item_new_with_label(predefined_label(predefined, product_name).c_str());
        if (auto standard = predefined_accelerator(predefined.kind))
            accelerator = std::string(*standard);
        action->what = predefined;
    }
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), action,
                          delete_signal_payload<MenuAction>, GConnectFlags{});
    if (accelerator) add_accelerator(item, accelerators, *accelerator);
    return item;
}

}  // namespace

MenuBar build_menu_bar(GtkRuntime& runtime, App& app, ShellWindow& owner, const Menu& menu) {
    MenuBar result{GObjectPtr<GtkWidget>::adopt(gtk_menu_bar_new()),
                   GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new())};
    MenuAction base{&runtime, &app, owner.weak_from_this(), std::string()};
    const std::string& product = app.context().identity.product_name;
    for (const Submenu& submenu : menu.submenus) {
        GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(items), result.accelerators.get());
        for (const MenuEntry& entry : submenu.entries)
            gtk_menu_shell_append(GTK_MENU_SHELL(items),
                                  build_item(entry, base, result.accelerators.get(), product));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(result.bar.get()), title);
    }
    return result;
}

}  // namespace shellkit::gtk
