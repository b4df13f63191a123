/*
 * Helpers for the GTK backend's tests: one finds a menu item by its label inside a toplevel window
 * with a given title and activates it, and the other runs the app's loop under a one-minute
 * watchdog. The menu search walks the widget tree depth first, entering submenus and containers,
 * and stops at the first match.
 */
#include "gtk_test_support.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

namespace shellkit::testing {

bool activate_menu_item(std::string_view title, std::string_view label) {
    // Held in a std::function so the lambda can call itself recursively.
    std::function<bool(GtkWidget*)> search = [&](GtkWidget* widget) {
        if (GTK_IS_MENU_ITEM(widget)) {
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            if (text && label == text) {
                gtk_menu_item_activate(GTK_MENU_ITEM(widget));
                return true;
            }
            GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
            // A submenu is not among its item's container children, so it is searched here
            // explicitly.
            if (submenu && search(submenu)) return true;
        }
        if (!GTK_IS_CONTAINER(widget)) return false;
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        bool found = false;
        for (GList* child = children; child && !found; child = child->next)
            found = search(GTK_WIDGET(child->data));
        // gtk_container_get_children returns a new list owned by the caller; only the list is
        // freed, not the widgets in it.
        g_list_free(children);
        return found;
    };
    bool found = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item && !found; item = item->next) {
        const char* window_title = gtk_window_get_title(GTK_WINDOW(item->data));
        // Only windows whose title equals the given title are searched; windows without a title
        // are skipped.
        if (window_title && title == window_title) found = search(GTK_WIDGET(item->data));
    }
    g_list_free(toplevels);
    return found;
}

int run_with_time_limit(App& app, RunEventCallback callback) {
    struct Guard {
        App* app;
        bool fired = false;
    } guard{&app};
    // The timer keeps a pointer to guard on this stack frame, so it has to be removed before
    // returning unless it has already fired.
    guint timer = g_timeout_add_seconds(
        60,
        [](gpointer data) {
            auto* guard = static_cast<Guard*>(data);
            guard->fired = true;
            ADD_FAILURE() << "the test timed out";
            guard->app->exit(99);
            // Returning G_SOURCE_REMOVE ends the timer after one firing, which is why it is not
            // removed again once fired.
            return gboolean(G_SOURCE_REMOVE);
        },
        &guard);
    int status = app.run(std::move(callback));
    if (!guard.fired) g_source_remove(timer);
    return status;
}

}  // namespace shellkit::testing
