// The application's own scheme: embedded pages served from the generated context to the shell's
// own webviews, and to nothing else.
#pragma once

#include <webkit2/webkit2.h>

namespace shellkit::gtk {

class GtkRuntime;

void register_app_scheme(WebKitWebContext* context, GtkRuntime& runtime);

}  // namespace shellkit::gtk
