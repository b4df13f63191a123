#include "runtime.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

#include "desktop_identity.hpp"
#include "dialogs.hpp"
#include "environment.hpp"
#include "page_menu.hpp"
#include "scheme.hpp"
#include "shellkit/paths.hpp"
#include "shellkit/quit_signals.hpp"
#include "window.hpp"

namespace shellkit::gtk {
namespace {

Result<> set_default_icon(const Icon& icon) {
    if (icon.rgba.empty()) return {};
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return fail("the default window icon is " + std::to_string(icon.width) + "x" +
                    std::to_string(icon.height) + " but holds " + std::to_string(icon.rgba.size()) +
                    " bytes");
    BytesPtr pixels(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    gtk_window_set_default_icon(pixbuf.get());
    return {};
}

// Where the web engine never composites, nothing in this process draws with GL; yet GDK looks
// for GLX visuals as it opens the display, and on a machine without a GPU that loads Mesa's
// software renderer with its LLVM, 8 MiB of private memory that would stay for the life of the
// shell. GDK is told to leave GL alone for that step only (a value the user set is kept).
bool open_display(WebKitHardwareAccelerationPolicy acceleration) {
    std::optional<TemporaryVariable> no_gl;
    if (acceleration == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        no_gl.emplace("GDK_GL", "disable");
    return gtk_init_check(nullptr, nullptr);
}

gboolean on_quit_signal(gint, GIOCondition, gpointer data) {
    static_cast<AppHost*>(data)->quit_requested();
    // The request stands; the exit path runs once.
    return G_SOURCE_REMOVE;
}

}  // namespace

GtkRuntime::~GtkRuntime() {
    for (ShellWindow* window : std::vector(windows_)) window->detach();
}

Result<> GtkRuntime::init(AppHost& host) {
    host_ = &host;
    // Overlay scrollbars animate, which keeps a core busy under a virtual display.
    set_for_shell("GTK_OVERLAY_SCROLLING", "0");
    acceleration_ = acceleration_policy();
    if (!open_display(acceleration_))
        return fail("cannot open a display: GTK could not be initialised (is DISPLAY set?)");
    apply_desktop_identity(host.context().identity);
    SK_TRY_VOID(set_default_icon(host.context().default_window_icon));
    return {};
}

// The web engine is set up with the first window, not in init: the startup hook usually starts
// slow work (a service) before it opens a window, and should not wait for the engine first.
void GtkRuntime::ensure_web_engine() {
    if (engine_) return;
    engine_ = make_web_engine(host_->context().identity.identifier, host_->web_data(),
                              acceleration_, host_->web_data_dir());
    register_app_scheme(engine_->context.get(), *this);
    grant_notifications_as_processes_start(engine_->context.get(), [this] {
        std::vector<std::string> urls;
        for (const ShellWindow* window : windows_) urls.push_back(window->own_url());
        return urls;
    });
    offer_inspector(engine_->settings.get(), host_->inspector());
    g_signal_connect(engine_->context.get(), "download-started", G_CALLBACK(on_download_started),
                     this);
}

// A download goes where the user says in a save dialog; the engine waits for the answer. One
// that no shell window asked for is cancelled.
void GtkRuntime::on_download_started(WebKitWebContext*, WebKitDownload* download,
                                     GtkRuntime* self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
}

gboolean GtkRuntime::on_decide_destination(WebKitDownload* download, gchar*, GtkRuntime* self) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto found = std::ranges::find_if(
        self->windows_, [&](const ShellWindow* window) { return window->web_view() == view; });
    if (found == self->windows_.end())
        webkit_download_cancel(download);
    else
        (*found)->take_download(download);
    return TRUE;
}

// The startup hook asks for this while slow work of its own (a service) goes on: the web
// processes start meanwhile, and no window is shown.
void GtkRuntime::prepare_web_engine() {
    if (!host_) return;
    ensure_web_engine();
    if (!first_process_view_ && windows_.empty())
        first_process_view_ = start_web_processes(engine_->context.get(), engine_->settings.get());
}

namespace {

using CookiePtr = GlibPtr<SoupCookie, soup_cookie_free>;

// How long the network process may take to store a cookie before the shell gives up on it.
constexpr guint kCookieTimeoutMilliseconds = 10000;

struct CookieWait {
    bool done = false;
    bool timed_out = false;
    ErrorPtr error;
};
using SharedWait = std::shared_ptr<CookieWait>;

}  // namespace

// The cookie goes to the network process that every window's pages use. The shell waits for it
// to be stored there (the loop keeps running meanwhile), so that a load that follows sends it.
Result<> GtkRuntime::set_session_cookie(const SessionCookie& cookie) {
    if (!host_) return fail("the GTK runtime was not initialised");
    ensure_web_engine();
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(engine_->context.get());
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(data);
    // A maximum age of -1 makes a session cookie: no expiry, never kept in a cookie store.
    CookiePtr soup(
        soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.host.c_str(), "/", -1));
    soup_cookie_set_http_only(soup.get(), TRUE);
    soup_cookie_set_same_site_policy(soup.get(), SOUP_SAME_SITE_POLICY_STRICT);
    auto wait = std::make_shared<CookieWait>();
    // The callback may come after a timeout: it holds its own share of the wait.
    webkit_cookie_manager_add_cookie(
        manager, soup.get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SharedWait> wait(static_cast<SharedWait*>(data));
            GError* error = nullptr;
            webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
            (*wait)->error.reset(error);
            (*wait)->done = true;
        },
        new SharedWait(wait));
    guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCookieTimeoutMilliseconds,
        [](gpointer data) -> gboolean {
            (*static_cast<SharedWait*>(data))->timed_out = true;
            return G_SOURCE_REMOVE;
        },
        new SharedWait(wait), [](gpointer data) { delete static_cast<SharedWait*>(data); });
    while (!wait->done && !wait->timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!wait->timed_out) g_source_remove(timer);
    if (!wait->done) return fail("the web engine did not take the console's cookie in time");
    if (wait->error)
        return fail(std::string("the web engine refused the console's cookie: ") +
                    wait->error->message);
    return {};
}

void GtkRuntime::run() {
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    // A request that came before the loop (or comes while the startup hook waits) is answered
    // as soon as the loop gets to it.
    quit_signals::install();
    guint watch = 0;
    if (quit_signals::descriptor() >= 0)
        watch = g_unix_fd_add(quit_signals::descriptor(), G_IO_IN, on_quit_signal, host_);
    post_idle([host = host_] { host->loop_ready(); });
    g_main_loop_run(loop_.get());
    if (watch && g_main_context_find_source_by_id(nullptr, watch)) g_source_remove(watch);
}

void GtkRuntime::quit() {
    if (loop_) g_main_loop_quit(loop_.get());
}

Result<> GtkRuntime::post(std::function<void()> task) {
    post_task(std::move(task));
    return {};
}

Result<std::unique_ptr<NativeWindow>> GtkRuntime::create_window(const WindowOptions& options,
                                                                WindowHost& host,
                                                                const Menu* menu) {
    if (!host_) return fail("the GTK runtime was not initialised");
    ensure_web_engine();
    auto window = std::make_unique<ShellWindow>(*this, host, options);
    // All windows share one web process: their pages all come from the application itself.
    WebKitWebView* related = first_process_view_.get();
    if (!related && !windows_.empty()) related = windows_.front()->web_view();
    const std::string& script = host_->page_script();
    window->build(engine_->context.get(), engine_->settings.get(),
                  host_->context().global_script_api ? &script : nullptr, menu, related);
    first_process_view_.reset();
    if (!started_windows_) release_startup_memory_after_load(window->web_view());
    started_windows_ = true;
    windows_.push_back(window.get());
    return std::unique_ptr<NativeWindow>(std::move(window));
}

bool GtkRuntime::owns_view(WebKitWebView* view) const {
    return view && std::ranges::any_of(windows_, [&](const ShellWindow* window) {
               return window->web_view() == view;
           });
}

void GtkRuntime::forget(const ShellWindow* window) { std::erase(windows_, window); }

void GtkRuntime::show_about(const std::string& name, const std::string& version,
                            NativeWindow* parent) {
    GtkWidget* dialog = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), version.c_str());
    if (auto* owner = dynamic_cast<ShellWindow*>(parent))
        gtk_window_set_transient_for(GTK_WINDOW(dialog), owner->gtk_window());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

namespace {
GtkWindow* gtk_parent(NativeWindow* parent) {
    auto* owner = dynamic_cast<ShellWindow*>(parent);
    return owner ? owner->gtk_window() : nullptr;
}
}  // namespace

void GtkRuntime::show_message(const MessageRequest& request, NativeWindow* parent,
                              std::function<void()> dismissed) {
    show_message_dialog(request, gtk_parent(parent), std::move(dismissed));
}

void GtkRuntime::show_file_dialog(const FileDialogRequest& request, NativeWindow* parent,
                                  std::function<void(FileDialogAnswer)> answered) {
    show_file_chooser(request, gtk_parent(parent), std::move(answered));
}

Result<std::vector<Monitor>> GtkRuntime::monitors() { return list_monitors(); }

Result<std::filesystem::path> GtkRuntime::app_config_dir(std::string_view identifier) {
    return paths::app_config_dir(identifier);
}

Result<std::filesystem::path> GtkRuntime::resource_dir() {
    auto executable = SK_TRY(paths::executable());
    return paths::resource_dir_for(executable);
}

Result<std::filesystem::path> GtkRuntime::app_data_dir(std::string_view identifier) {
    return paths::app_data_dir(identifier);
}

Result<std::filesystem::path> GtkRuntime::executable_path() { return paths::executable(); }

Result<> GtkRuntime::spawn_detached(const std::string& program,
                                    const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // What the shell set for the toolkit and the web engine is not passed on.
    StrvPtr envp = environment_for_programs();
    GError* raw = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib reaps the child itself, so none is left behind as
    // a zombie and nothing waits for it.
    if (!g_spawn_async(nullptr, argv.data(), envp.get(), G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                       nullptr, &raw)) {
        ErrorPtr error(raw);
        return fail("cannot start " + program + ": " + error->message);
    }
    return {};
}

}  // namespace shellkit::gtk

namespace shellkit {

std::unique_ptr<Runtime> make_runtime() { return std::make_unique<gtk::GtkRuntime>(); }

}  // namespace shellkit
