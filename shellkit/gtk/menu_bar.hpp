// The application menu as a GTK menu bar for one window, with that window's accelerators.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "closures.hpp"
#include "shellkit/accelerator.hpp"
#include "shellkit/menu.hpp"

namespace shellkit::gtk {

class GtkRuntime;

struct MenuBar {
    GObjectPtr<GtkWidget> bar;
    GObjectPtr<GtkAccelGroup> accelerators;
};

// Activations are reported to the application with the label of the window that shows the bar.
// The menu's accelerators must have passed check_accelerators().
MenuBar build_menu_bar(GtkRuntime& runtime, const std::string& window_label, const Menu& menu);

// GTK's binding for an accelerator ("<Primary>question"). GTK matches a key pressed with Shift by
// its shifted key value, so Shift with a digit or punctuation key becomes that key's shifted
// value on a US layout ("Shift+/" is "question", "Shift+=" is "plus") and the Shift modifier is
// dropped; with a letter, Shift stays.
std::string gtk_binding(const Accelerator& accelerator);

}  // namespace shellkit::gtk
