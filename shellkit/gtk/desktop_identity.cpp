/*
 * Hands the application identifier and product name to GLib and GDK as program name and window
 * class, skipping either when empty.
 */
#include "desktop_identity.hpp"

#include <gtk/gtk.h>

namespace shellkit::gtk {

void apply_desktop_identity(const Identity& identity) {
    if (!identity.identifier.empty()) g_set_prgname(identity.identifier.c_str());
    if (!identity.product_name.empty()) gdk_set_program_class(identity.product_name.c_str());
}

}  // namespace shellkit::gtk
