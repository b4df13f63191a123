#include "web_engine.hpp"

#include <filesystem>
#include <string>

#include "shellkit/paths.hpp"

namespace shellkit::gtk {
namespace {

// Without an identifier there is nowhere of our own to keep web data, so it stays in memory.
GObjectPtr<WebKitWebsiteDataManager> website_data(std::string_view identifier, WebData where) {
    if (where == WebData::Persistent && !identifier.empty()) {
        if (auto data_dir = paths::app_data_dir(identifier)) {
            std::string data = (*data_dir / "webview").string();
            std::string cache = (std::filesystem::path(g_get_user_cache_dir()) /
                                 std::string(identifier) / "webview")
                                    .string();
            return GObjectPtr<WebKitWebsiteDataManager>::adopt(
                webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr));
        }
    }
    return GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
}

}  // namespace

WebEngine make_web_engine(std::string_view identifier, WebData where) {
    auto data = website_data(identifier, where);
    WebEngine engine;
    // The 4.1 API starts web processes without the bubblewrap sandbox unless asked, so there is
    // nothing to switch off for root in a container. Asking for it works here (measured as root
    // under Xvfb), but without a session bus each sandboxed web process then prints an
    // accessibility-bus warning on our standard error; we keep the default until the shell's
    // error output can take that.
    engine.context = GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(data.get()));
    engine.settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    // No GPU here: compositing through software GL costs memory and a CPU-second per load.
    webkit_settings_set_hardware_acceleration_policy(engine.settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return engine;
}

}  // namespace shellkit::gtk
