#include "runtime.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "bridge.hpp"
#include "closures.hpp"
#include "menu_bar.hpp"
#include "menu_model.hpp"
#include "shellkit/assets.hpp"
#include "shellkit/paths.hpp"
#include "web_engine.hpp"

namespace shellkit::gtk {
namespace {

struct BytesDeleter {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesDeleter>;

BytesPtr bytes_taking(std::string text) {
    auto* owned = new std::string(std::move(text));
    return BytesPtr(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned));
}

// Requests for the application's own origin, answered from the embedded assets.
struct SchemeHandler {
    App* app;
};

void refuse_request(WebKitURISchemeRequest* request, const std::string& text) {
    ErrorPtr error(
        g_error_new_literal(g_quark_from_static_string("shellkit-app-scheme"), 1, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

std::string content_type(const std::string& mime_type) {
    bool textual = mime_type.starts_with("text/") || mime_type == "application/javascript" ||
                   mime_type == "application/json" || mime_type == "image/svg+xml";
    if (textual && mime_type.find("charset") == std::string::npos)
        return mime_type + "; charset=utf-8";
    return mime_type;
}

void answer_app_request(WebKitURISchemeRequest* request, gpointer data) {
    const App& app = *static_cast<SchemeHandler*>(data)->app;
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!uri.starts_with(std::string(kAppOrigin) + "/"))
        return refuse_request(request,
                              "only " + std::string(kAppOrigin) + " serves embedded pages");
    if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
        return refuse_request(request, std::string(method) + " is not answered by embedded pages");

    auto asset = serve_asset(app.context(), webkit_uri_scheme_request_get_path(request));
    if (!asset) return refuse_request(request, asset.error().text);

    auto size = static_cast<gint64>(asset->body.size());
    BytesPtr body = bytes_taking(std::move(asset->body));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset->status),
                                          nullptr);
    std::string type = content_type(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    for (const auto& [name, value] : asset->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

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

// Web data (storage, cookies, caches) lives with the application's data unless the application
// asks for memory only; without an identifier there is nowhere of our own to keep it either.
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

struct SignalWatch {
    GtkRuntime* runtime;
    App* app;
};

gboolean on_unix_signal(gpointer data) {
    auto* watch = static_cast<SignalWatch*>(data);
    watch->runtime->request_exit(*watch->app, 0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

GtkRuntime::~GtkRuntime() {
    // The application is going away: windows still open close without events.
    auto windows = std::move(windows_);
    for (const auto& window : windows) window->detach();
}

Result<> GtkRuntime::init(App& app) {
    app_ = &app;
    // Overlay scrollbars animate, which keeps a core busy under a virtual display.
    setenv("GTK_OVERLAY_SCROLLING", "0", /*overwrite=*/0);
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open a display: GTK could not be initialised (is DISPLAY set?)");
    SK_TRY_VOID(set_default_icon(app.context().default_window_icon));

    if (app.context().global_script_api) page_script_ = page_script(app.context(), app.plugins());
    initialised_ = true;
    return {};
}

// The web engine is set up with the first window, not in init: the startup hook usually starts
// slow work (a service) before it opens a window, and should not wait for the engine first.
void GtkRuntime::ensure_web_context(App& app) {
    if (context_) return;
    auto data = website_data(app.context().identity.identifier, app.web_data());
    context_ = new_web_context(data.get());
    // The 4.1 API starts web processes without the bubblewrap sandbox unless asked, so there is
    // nothing to switch off for root in a container. Asking for it works here (measured as root
    // under Xvfb), but without a session bus each sandboxed web process then prints an
    // accessibility-bus warning on our standard error; we keep the default until the shell's
    // error output can take that.
    webkit_web_context_register_uri_scheme(
        context_.get(), std::string(kAppScheme).c_str(), answer_app_request,
        new SchemeHandler{&app},
        [](gpointer payload) { delete static_cast<SchemeHandler*>(payload); });
    // Secure, so that the embedded pages are a secure context and 'self' in their policy
    // matches their own origin.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());

    settings_ = new_web_settings();
}

// The startup hook asks for this while slow work of its own (a service) goes on: the web
// processes start meanwhile, and no window is shown.
void GtkRuntime::prepare_web_engine(App& app) {
    if (!initialised_) return;
    ensure_web_context(app);
    if (!first_process_view_ && windows_.empty())
        first_process_view_ = start_web_processes(context_.get(), settings_.get());
}

int GtkRuntime::run(App& app) {
    if (exit_requested_) {
        // The exit was asked for before the loop could start.
        loop_state_ = Loop::Ended;
        app.emit(run_event(RunEvent::Kind::Exit, exit_code_));
        return exit_code_;
    }
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    loop_state_ = Loop::Running;
    App* ready = &app;
    post_idle([ready] { ready->loop_ready(); });

    std::vector<guint> watches;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        watches.push_back(g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, signal, on_unix_signal, new SignalWatch{this, &app},
            [](gpointer data) { delete static_cast<SignalWatch*>(data); }));

    g_main_loop_run(loop_.get());

    loop_state_ = Loop::Ended;
    for (guint watch : watches) g_source_remove(watch);
    app.emit(run_event(RunEvent::Kind::Exit, exit_code_));
    return exit_code_;
}

void GtkRuntime::request_exit(App& app, int code) {
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    app.emit(run_event(RunEvent::Kind::ExitRequested, code));
    if (loop_state_ == Loop::Running) g_main_loop_quit(loop_.get());
}

Result<WindowHandle> GtkRuntime::create_window(App& app, const WindowOptions& wanted) {
    if (!initialised_) return fail("the GTK runtime was not initialised");
    ensure_web_context(app);
    auto window = std::make_shared<ShellWindow>(*this, app, wanted);
    const bool first = !started_windows_;
    // All windows share one web process: their pages all come from the application itself.
    WebKitWebView* related = first_process_view_.get();
    for (const auto& open : windows_)
        if (!related && open->is_open()) related = open->web_view();
    window->build(context_.get(), settings_.get(),
                  app.context().global_script_api ? &page_script_ : nullptr, related);
    first_process_view_.reset();
    if (first) release_startup_memory_after_load(window->web_view());
    started_windows_ = true;
    windows_.push_back(window);
    attach_menu(*window);
    window->start();
    return window;
}

WindowHandle GtkRuntime::find_window(std::string_view label) {
    for (const auto& window : windows_)
        if (window->label() == label) return window;
    return nullptr;
}

std::vector<std::string> GtkRuntime::window_labels() {
    std::vector<std::string> labels;
    for (const auto& window : windows_) labels.push_back(window->label());
    return labels;
}

void GtkRuntime::forget_window(const std::string& label) {
    std::erase_if(windows_, [&](const auto& window) { return window->label() == label; });
}

void GtkRuntime::exit_if_no_windows() {
    if (windows_.empty() && loop_state_ == Loop::Running && app_) request_exit(*app_, 0);
}

Result<> GtkRuntime::install_menu(App&, const Menu& menu) {
    SK_TRY_VOID(check_accelerators(menu));
    menu_ = menu;
    for (const auto& window : windows_) attach_menu(*window);
    return {};
}

void GtkRuntime::attach_menu(ShellWindow& window) {
    if (!menu_) return;
    MenuBar bar = build_menu_bar(*this, *app_, window, *menu_);
    window.set_menu_bar(std::move(bar.bar), std::move(bar.accelerators));
}

void GtkRuntime::run_predefined(const PredefinedItem& item, ShellWindow* owner) {
    // The focused shell window, else the one whose menu bar was used.
    ShellWindow* focused = owner;
    for (const auto& window : windows_)
        if (gtk_window_is_active(window->gtk_window())) focused = window.get();
    if (focused && !focused->is_open()) focused = nullptr;

    auto edit = [&](const char* command) {
        if (focused) webkit_web_view_execute_editing_command(focused->web_view(), command);
    };
    switch (item.kind) {
        case Predefined::About: {
            const Context& context = app_->context();
            std::string name =
                item.about && item.about->name ? *item.about->name : context.identity.product_name;
            std::string version = item.about && item.about->version
                                      ? *item.about->version
                                      : context.identity.version.to_string();
            GtkWidget* dialog = gtk_about_dialog_new();
            gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), name.c_str());
            gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), version.c_str());
            if (focused) gtk_window_set_transient_for(GTK_WINDOW(dialog), focused->gtk_window());
            g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            gtk_window_present(GTK_WINDOW(dialog));
            break;
        }
        case Predefined::Quit:
            app_->exit(0);
            break;
        case Predefined::CloseWindow:
            if (focused) (void)focused->close();
            break;
        case Predefined::Undo:
            edit(WEBKIT_EDITING_COMMAND_UNDO);
            break;
        case Predefined::Redo:
            edit(WEBKIT_EDITING_COMMAND_REDO);
            break;
        case Predefined::Cut:
            edit(WEBKIT_EDITING_COMMAND_CUT);
            break;
        case Predefined::Copy:
            edit(WEBKIT_EDITING_COMMAND_COPY);
            break;
        case Predefined::Paste:
            edit(WEBKIT_EDITING_COMMAND_PASTE);
            break;
        case Predefined::SelectAll:
            edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        case Predefined::Minimize:
            if (focused) (void)focused->minimize();
            break;
        case Predefined::Maximize:
            if (focused) (void)focused->toggle_maximize();
            break;
        case Predefined::Hide:
            for (const auto& window : windows_) (void)window->minimize();
            break;
        case Predefined::HideOthers:
            break;
        case Predefined::ShowAll:
            for (const auto& window : windows_) {
                (void)window->show();
                (void)window->unminimize();
            }
            break;
    }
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
    GError* raw = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib reaps the child itself, so none is left behind as
    // a zombie and nothing waits for it.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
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
