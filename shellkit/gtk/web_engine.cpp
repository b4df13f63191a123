#include "web_engine.hpp"

#include "environment.hpp"
#include "shellkit/paths.hpp"
#include "shellkit/permissions.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace shellkit::gtk {
namespace {

namespace fs = std::filesystem;

using PressurePtr = GlibPtr<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

bool software_gl_requested() {
    const char* value = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    return value && *value && std::strcmp(value, "0") != 0;
}

// A DRM render node that this process may open, of a driver that draws on hardware.
bool has_hardware_render_node(const fs::path& render_nodes, const fs::path& drm_devices) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(render_nodes, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD")) continue;
        fs::path driver = fs::read_symlink(drm_devices / name / "device" / "driver", ec);
        // Virtual GEM and kernel mode-setting devices have no GPU behind them.
        std::string driver_name = ec ? std::string() : driver.filename().string();
        if (driver_name == "vgem" || driver_name == "vkms") continue;
        if (std::FILE* node = std::fopen(entry.path().c_str(), "r+")) {
            std::fclose(node);
            return true;
        }
    }
    return false;
}

// The dispatching EGL library reads the list of its drivers once, as it is first used, from the
// environment of that moment. Used here first with an empty list, it keeps none in this process;
// the variable is gone again before any engine process starts, so they load theirs as usual.
void leave_egl_without_drivers() {
    TemporaryVariable no_drivers("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl) return;
    using QueryString = const char* (*)(void* display, int name);
    constexpr int kEglExtensions = 0x3055;
    if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString")))
        query(nullptr, kEglExtensions);
    // The library stays loaded, with the empty list it has read, for the engine to find.
}

// The console is one page that stays open for hours: the engine may release what it can once
// a process passes a modest share of this, and polls less often than its default.
constexpr guint kMemoryLimitMiB = 1024;
constexpr double kConservativeThreshold = 0.2;
constexpr double kStrictThreshold = 0.4;
constexpr double kPollIntervalSeconds = 60.0;

PressurePtr memory_pressure() {
    PressurePtr settings(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), kMemoryLimitMiB);
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(),
                                                               kConservativeThreshold);
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), kStrictThreshold);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), kPollIntervalSeconds);
    return settings;
}

constexpr guint kTrimDelayMilliseconds = 500;

void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_changed),
                                         nullptr);
    // A little later, so that what the load itself freed is returned too.
    g_timeout_add(
        kTrimDelayMilliseconds,
        [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

GObjectPtr<WebKitWebsiteDataManager> website_data_in(const fs::path& data, const fs::path& cache) {
    return GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

// Without an identifier or a directory there is nowhere of our own to keep web data, so it stays
// in memory.
GObjectPtr<WebKitWebsiteDataManager> website_data(std::string_view identifier, WebData where,
                                                  const fs::path& directory) {
    if (where == WebData::Persistent && !directory.empty())
        return website_data_in(directory / "data", directory / "cache");
    if (where == WebData::Persistent && !identifier.empty()) {
        if (auto data_dir = paths::app_data_dir(identifier)) {
            return website_data_in(*data_dir / "webview", fs::path(g_get_user_cache_dir()) /
                                                              std::string(identifier) / "webview");
        }
    }
    return GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
}

GObjectPtr<WebKitWebContext> new_web_context(WebKitWebsiteDataManager* data,
                                             WebKitHardwareAccelerationPolicy acceleration) {
    if (acceleration == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) {
        // Where nothing is composited, the application's own process needs no GL display either.
        // Otherwise the engine probes for one as the context is created: Mesa's software
        // renderer is loaded and set up, which took 70 to 130 ms of the main thread under Xvfb
        // and close to 3 MiB that stay.
        set_for_shell("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
        // And as it starts a web process, the engine opens a GL display of its own only to ask
        // which GPU device the process should use: the software renderer again, with its LLVM
        // (8 MiB private) for the life of the shell. There is no GPU, so this process's EGL is
        // given no driver to load at all, and the question finds none. (Answering it through the
        // engine's render-device variable instead, with a device that is none, sends every web
        // process down a path where pages after the first one lay out in device pixels: at a
        // window scale of 2 the console was drawn at half its size.)
        leave_egl_without_drivers();
    }
    // A local page's scripts mostly wait for the user or the service behind the page: they run
    // in the interpreter, which saves each web process about 8 MiB of compiled code and the
    // compiler threads' work after a load, at a speed such a page does not notice.
    set_for_shell("JSC_useJIT", "0");
    // The network process takes its settings when it starts, before any context asks for it.
    PressurePtr pressure = memory_pressure();
    webkit_website_data_manager_set_memory_pressure_settings(pressure.get());
    auto context = GObjectPtr<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", pressure.get(), nullptr)));
    // Pages come from a service on this machine: nothing is worth keeping in a memory cache or
    // a back-forward cache.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

GObjectPtr<WebKitSettings> new_web_settings(WebKitHardwareAccelerationPolicy acceleration) {
    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    // Without a GPU, compositing through software GL costs memory and a CPU-second per load.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), acceleration);
    return settings;
}

}  // namespace

WebEngine make_web_engine(std::string_view identifier, WebData where,
                          WebKitHardwareAccelerationPolicy acceleration,
                          const fs::path& directory) {
    // The 4.1 API starts web processes without the bubblewrap sandbox unless asked, so there is
    // nothing to switch off for root in a container. Asking for it works here (measured as root
    // under Xvfb), but without a session bus each sandboxed web process then prints an
    // accessibility-bus warning on our standard error; we keep the default until the shell's
    // error output can take that.
    auto data = website_data(identifier, where, directory);
    return {new_web_context(data.get(), acceleration), new_web_settings(acceleration)};
}

WebKitHardwareAccelerationPolicy acceleration_policy(const fs::path& render_nodes,
                                                     const fs::path& drm_devices) {
    if (software_gl_requested() || !has_hardware_render_node(render_nodes, drm_devices))
        return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
}

GObjectPtr<WebKitWebView> start_web_processes(WebKitWebContext* context, WebKitSettings* settings) {
    auto view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr)));
    // Loading anything starts the web process; asking for a host name starts the network process.
    webkit_web_view_load_uri(view.get(), "about:blank");
    webkit_web_context_prefetch_dns(context, "127.0.0.1");
    return view;
}

void grant_notifications_as_processes_start(WebKitWebContext* context,
                                            std::function<std::vector<std::string>()> own_urls) {
    using OwnUrls = std::function<std::vector<std::string>()>;
    g_signal_connect_data(
        context, "initialize-notification-permissions",
        G_CALLBACK(+[](WebKitWebContext* context, OwnUrls* own_urls) {
            GList* allowed = nullptr;
            for (const std::string& url : (*own_urls)())
                // Only an address with an origin of its own (scheme, host and port) is granted.
                if (url_origin(url))
                    if (WebKitSecurityOrigin* origin =
                            webkit_security_origin_new_for_uri(url.c_str()))
                        allowed = g_list_prepend(allowed, origin);
            webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
            g_list_free_full(allowed,
                             reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
        }),
        new OwnUrls(std::move(own_urls)), delete_signal_payload<OwnUrls>,
        static_cast<GConnectFlags>(0));
}

void release_startup_memory_after_load(WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load_changed), nullptr);
}

}  // namespace shellkit::gtk
