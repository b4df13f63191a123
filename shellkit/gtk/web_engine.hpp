// The web engine's context and settings, shared by every shell window.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "closures.hpp"
#include "shellkit/window.hpp"

namespace shellkit::gtk {

struct WebEngine {
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitSettings> settings;
};

// Web data (storage, cookies, caches) lives with the application's data unless the application
// asks for memory only.
WebEngine make_web_engine(std::string_view identifier, WebData where);

}  // namespace shellkit::gtk
