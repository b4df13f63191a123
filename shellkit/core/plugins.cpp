/*
 * Builds the plugin descriptions for the dialog and window-state facilities. Each carries a script
 * that adds a frozen, enumerable member to window.__SHELLKIT__, whose functions forward to
 * core.invoke, and the list of its call names.
 */
#include "shellkit/plugins.hpp"

namespace shellkit::plugins {

// Each facility adds its member to the global script API; its calls travel as commands named
// "<facility>.<call>", which the command table governs like any other.
Plugin dialog() {
    // open and save send their options wrapped as { options }; message copies the options and then
    // sets message, so a "message" key among the options is overwritten.
    return Plugin{
        .name = std::string(kDialog),
        .script = R"JS(
Object.defineProperty(window.__SHELLKIT__, 'dialog', { enumerable: true, value: Object.freeze({
  message: (message, options) => window.__SHELLKIT__.core.invoke('dialog.message', Object.assign({}, options || {}, { message })),
  open: (options) => window.__SHELLKIT__.core.invoke('dialog.open', { options: options || {} }),
  save: (options) => window.__SHELLKIT__.core.invoke('dialog.save', { options: options || {} }),
}) });
)JS",
        .calls = {"message", "open", "save"},
    };
}

Plugin window_state(WindowStateOptions options) {
    // The three options are also handed over under camel-case keys in settings.
    return Plugin{
        .name = std::string(kWindowState),
        .script = R"JS(
Object.defineProperty(window.__SHELLKIT__, 'windowState', { enumerable: true, value: Object.freeze({
  fileName: () => window.__SHELLKIT__.core.invoke('window_state.file_name', {}),
  restore: (label, aspects) => window.__SHELLKIT__.core.invoke('window_state.restore', { label, aspects }),
  save: (aspects) => window.__SHELLKIT__.core.invoke('window_state.save', { aspects }),
}) });
)JS",
        .calls = {"file_name", "restore", "save"},
        .settings = {{"aspects", options.aspects},
                     {"excludedWindows", options.excluded_windows},
                     {"fileName", options.file_name}},
    };
}

}  // namespace shellkit::plugins
