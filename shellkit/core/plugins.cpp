#include "shellkit/plugins.hpp"

namespace shellkit::plugins {

// Each facility adds its member to the global script API; its calls travel as commands named
// "plugin:<facility>|<call>", which the command table governs like any other.
Plugin dialog() {
    return Plugin{
        .name = std::string(kDialog),
        .script = R"JS(
Object.defineProperty(window.__SHELLKIT__, 'dialog', { enumerable: true, value: Object.freeze({
  message: (message, options) => window.__SHELLKIT__.core.invoke('plugin:dialog|message', Object.assign({ message }, options || {})),
  open: (options) => window.__SHELLKIT__.core.invoke('plugin:dialog|open', { options: options || {} }),
  save: (options) => window.__SHELLKIT__.core.invoke('plugin:dialog|save', { options: options || {} }),
}) });
)JS",
        .commands = {"message", "open", "save"},
    };
}

Plugin window_state(WindowStateOptions options) {
    return Plugin{
        .name = std::string(kWindowState),
        .script = R"JS(
Object.defineProperty(window.__SHELLKIT__, 'windowState', { enumerable: true, value: Object.freeze({
  filename: () => window.__SHELLKIT__.core.invoke('plugin:window-state|filename', {}),
  restoreState: (label, flags) => window.__SHELLKIT__.core.invoke('plugin:window-state|restore_state', { label, flags }),
  saveWindowState: (flags) => window.__SHELLKIT__.core.invoke('plugin:window-state|save_window_state', { flags }),
}) });
)JS",
        .commands = {"filename", "restore_state", "save_window_state"},
        .settings = {{"stateFlags", options.state_flags},
                     {"denylist", options.denylist},
                     {"filename", options.filename}},
    };
}

}  // namespace shellkit::plugins
