// Differences between the GTK and WebKitGTK versions we build against, in one place.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "shellkit/glib_ptr.hpp"

namespace shellkit::gtk::compat {

// The payload type of "script-message-received": a JavaScript result in the 4.1 API, where
// newer APIs pass the JSCValue itself.
using ScriptMessage = WebKitJavascriptResult;

// The message as text, or nothing when the page sent something else.
inline std::optional<std::string> script_message_text(ScriptMessage* message) {
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!value || !jsc_value_is_string(value)) return std::nullopt;
    glib::StringPtr text(jsc_value_to_string(value));
    return std::string(text ? text.get() : "");
}

// Evaluates a script without waiting for its result, in the page's world or a named one.
inline void evaluate_script(WebKitWebView* view, const std::string& script,
                            const char* world = nullptr) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        world, nullptr, nullptr, nullptr, nullptr);
#else
    if (world)
        webkit_web_view_run_javascript_in_world(view, script.c_str(), world, nullptr, nullptr,
                                                nullptr);
    else
        webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
#endif
}

}  // namespace shellkit::gtk::compat
