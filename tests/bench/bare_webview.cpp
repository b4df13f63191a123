// The least a shell around the console can cost: one bare WebKitGTK window on one page.
//
//     quenmar_bare_webview URL
//
// The benchmark runs this beside Quenmar, on the same console page. It has what the shell's
// console webview has in common with any embedder (the window size, no overlay scrollbars, the
// hardware-acceleration policy chosen by the same rule as the shell) and nothing of the shell:
// no menu, no page bridge, no context or process tuning. The web engine's storage goes where
// the environment's XDG directories say, so a fresh environment is a fresh profile.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The shell's rule (see shellkit/gtk/web_engine.cpp): a usable DRM render node of a real driver
// means a GPU, and WebKit may composite on demand; otherwise everything would be drawn by
// software GL, so it never composites.
bool machine_has_gpu() {
    if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        software && *software && std::strcmp(software, "0"))
        return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD")) continue;
        auto driver =
            std::filesystem::read_symlink("/sys/class/drm/" + name + "/device/driver", ec);
        std::string driver_name = ec ? "" : driver.filename().string();
        if (driver_name == "vgem" || driver_name == "vkms") continue;
        if (std::FILE* node = std::fopen(entry.path().c_str(), "r+")) {
            std::fclose(node);
            return true;
        }
    }
    return false;
}

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    setenv("GTK_OVERLAY_SCROLLING", "0", 0);
    gtk_init(&argc, &argv);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(
        settings, machine_has_gpu() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, quit, nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    return 0;
}
