// How the GTK backend sets up the web engine for its windows: one context for one long-lived
// local page, the hardware-acceleration policy chosen by what the machine has, and the first
// web process started ahead of the first window on request.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "closures.hpp"
#include "shellkit/window.hpp"

namespace shellkit::gtk {

// On demand when the machine has a GPU that WebKit can render with; never when every frame
// would be drawn by software GL (no render node, a virtual one, or software GL asked for).
// The directories are those of the running system except in tests.
WebKitHardwareAccelerationPolicy acceleration_policy(
    const std::filesystem::path& render_nodes = "/dev/dri",
    const std::filesystem::path& drm_devices = "/sys/class/drm");

// The context and settings every webview of the application shares: caches sized for one page
// that stays open, memory-pressure settings for its web processes, and `acceleration` (the
// machine's, from acceleration_policy()). Web data (storage, cookies, caches) lives in `directory`
// when one is given, else with the application's data, unless the application asks for memory
// only: the engine then treats every page as in private browsing, and refuses them all desktop
// notifications.
struct WebEngine {
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitSettings> settings;
};
WebEngine make_web_engine(std::string_view identifier, WebData where,
                          WebKitHardwareAccelerationPolicy acceleration,
                          const std::filesystem::path& directory = {});

// Each web process of the context learns which origins may show desktop notifications as it
// starts, and only then: `own_urls` is asked at that moment for the addresses of the pages the
// windows were asked to show, and their origins are granted. A process already running hears of
// a grant only when a permission request of one of its pages is answered.
void grant_notifications_as_processes_start(WebKitWebContext* context,
                                            std::function<std::vector<std::string>()> own_urls);

// Starts the context's network process and a web process with a view that is never shown.
// A webview created with this view as its related view takes over that web process, so the
// first window does not wait for a process to start.
GObjectPtr<WebKitWebView> start_web_processes(WebKitWebContext* context, WebKitSettings* settings);

// Once the view's first page has loaded, hands the memory that starting up used and freed back to
// the system (the application keeps it otherwise for as long as it runs).
void release_startup_memory_after_load(WebKitWebView* view);

}  // namespace shellkit::gtk
