// How the application's windows name themselves to the desktop.
#pragma once

#include "shellkit/context.hpp"

namespace shellkit::gtk {

// Once GTK is initialised (it sets the class itself while it starts) and before the first
// window: the program name is the application identifier (the name of
// its desktop entry, and the Wayland application id), the window class is the product name.
// On X11 every window's WM_CLASS is then "<identifier>", "<product name>", whatever name the
// executable was started by, so a desktop entry can match the windows with StartupWMClass.
void apply_desktop_identity(const Identity& identity);

}  // namespace shellkit::gtk
