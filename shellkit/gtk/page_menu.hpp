// The webviews' context menu and the web engine's inspector.
#pragma once

#include <webkit2/webkit2.h>

#include "shellkit/app.hpp"

namespace shellkit::gtk {

// Settings shared by every webview: the inspector is reachable only when it is offered.
void offer_inspector(WebKitSettings* settings, Inspector inspector);

// Keeps in the view's context menu only what the table of shellkit/context_menu.hpp allows; a
// menu left empty is not shown at all.
void filter_context_menu(WebKitWebView* view, Inspector inspector);

}  // namespace shellkit::gtk
