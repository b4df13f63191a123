#include "window.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "menu_bar.hpp"
#include "page_menu.hpp"
#include "runtime.hpp"
#include "shellkit/assets.hpp"
#include "shellkit/bridge.hpp"
#include "shellkit/permissions.hpp"

namespace shellkit::gtk {
namespace {

using UserScriptPtr = GlibPtr<WebKitUserScript, webkit_user_script_unref>;

void add_user_script(WebKitUserContentManager* content, const char* source, const char* world) {
    UserScriptPtr script(
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

std::string content_url(const WindowContent& content) {
    if (const auto* external = std::get_if<ExternalUrl>(&content)) return external->url;
    std::string path = std::get<EmbeddedPage>(content).path;
    if (path.starts_with('/')) path.erase(0, 1);
    return std::string(kAppOrigin) + "/" + path;
}

int to_pixels(double logical) { return std::max(1, static_cast<int>(std::lround(logical))); }

WindowEvent window_event(WindowEvent::Kind kind, PhysicalSize size = {}, double scale = 1.0) {
    WindowEvent event{};
    event.kind = kind;
    event.size = size;
    event.scale_factor = scale;
    return event;
}

const char* editing_command(EditCommand command) {
    switch (command) {
        case EditCommand::Undo:
            return WEBKIT_EDITING_COMMAND_UNDO;
        case EditCommand::Redo:
            return WEBKIT_EDITING_COMMAND_REDO;
        case EditCommand::Cut:
            return WEBKIT_EDITING_COMMAND_CUT;
        case EditCommand::Copy:
            return WEBKIT_EDITING_COMMAND_COPY;
        case EditCommand::Paste:
            return WEBKIT_EDITING_COMMAND_PASTE;
        case EditCommand::SelectAll:
            return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    }
    return WEBKIT_EDITING_COMMAND_SELECT_ALL;
}

}  // namespace

ShellWindow::ShellWindow(GtkRuntime& runtime, WindowHost& host, const WindowOptions& wanted)
    : runtime_(&runtime), host_(&host), wanted_(wanted), own_url_(content_url(wanted.content)) {}

ShellWindow::~ShellWindow() {
    disconnect();
    if (!destroyed_ && window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
    if (runtime_) runtime_->forget(this);
}

void ShellWindow::disconnect() {
    for (gpointer object :
         {static_cast<gpointer>(window_.get()), static_cast<gpointer>(view_.get()),
          static_cast<gpointer>(content_.get())})
        if (object) g_signal_handlers_disconnect_by_data(object, this);
}

void ShellWindow::open() {
    // The default size covers the whole window, so the menu bar's height is added to give the
    // webview the inner size asked for.
    int bar_height = 0;
    if (menu_bar_) gtk_widget_get_preferred_height(menu_bar_.get(), nullptr, &bar_height);
    gtk_window_set_default_size(window_.get(), to_pixels(wanted_.inner_size.width),
                                to_pixels(wanted_.inner_size.height) + bar_height);
    gtk_widget_show_all(GTK_WIDGET(window_.get()));
    webkit_web_view_load_uri(view_.get(), content_url(wanted_.content).c_str());
}

void ShellWindow::build(WebKitWebContext* context, WebKitSettings* settings,
                        const std::string* page_script, const Menu* menu, WebKitWebView* related) {
    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (page_script) {
        add_user_script(content_.get(), page_script->c_str(), nullptr);
        // The message handler exists only in the private world, where the relay is the one
        // script that can reach it; page scripts and frames cannot post to it directly.
        add_user_script(content_.get(), relay_script(), kBridgeWorld);
        webkit_user_content_manager_register_script_message_handler_in_world(
            content_.get(), kMessageHandler, kBridgeWorld);
        std::string signal = std::string("script-message-received::") + kMessageHandler;
        g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_message), this);
    }

    // A related view brings its own context, which may then not be named again.
    view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
        related
            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                           content_.get(), "settings", settings, nullptr)
            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                           content_.get(), "settings", settings, nullptr)));
    filter_context_menu(view_.get(), runtime_->host().inspector());
    box_ = GObjectPtr<GtkWidget>::adopt(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    // GTK keeps the toplevel's own reference until it is destroyed; ours keeps the object
    // valid for a handle that outlives it.
    window_ = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));

    gtk_box_pack_start(GTK_BOX(box_.get()), GTK_WIDGET(view_.get()), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_.get()), box_.get());
    gtk_window_set_title(window_.get(), wanted_.title.c_str());
    gtk_window_set_type_hint(window_.get(), GDK_WINDOW_TYPE_HINT_NORMAL);
    if (wanted_.min_inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(view_.get()),
                                    to_pixels(wanted_.min_inner_size->width),
                                    to_pixels(wanted_.min_inner_size->height));

    GtkWidget* window = GTK_WIDGET(window_.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), this);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(view_.get(), "size-allocate", G_CALLBACK(on_allocate), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_.get(), "notify::uri", G_CALLBACK(on_uri), this);
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_.get(), "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_.get(), "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_.get(), "show-notification", G_CALLBACK(on_show_notification), this);
    last_scale_ = gtk_widget_get_scale_factor(window);
    set_menu(menu);
}

void ShellWindow::set_menu(const Menu* menu) {
    if (destroyed_ || !window_) return;
    int old_height = 0;
    if (menu_bar_) {
        old_height = gtk_widget_get_allocated_height(menu_bar_.get());
        gtk_widget_destroy(menu_bar_.get());
        menu_bar_.reset();
    }
    if (accelerators_) {
        gtk_window_remove_accel_group(window_.get(), accelerators_.get());
        accelerators_.reset();
    }
    if (!menu) return;
    MenuBar bar = build_menu_bar(*runtime_, wanted_.label, *menu);
    menu_bar_ = std::move(bar.bar);
    accelerators_ = std::move(bar.accelerators);
    gtk_window_add_accel_group(window_.get(), accelerators_.get());
    gtk_box_pack_start(GTK_BOX(box_.get()), menu_bar_.get(), FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_.get()), menu_bar_.get(), 0);
    gtk_widget_show_all(menu_bar_.get());
    // A window already on screen grows by the bar, so its webview keeps its size.
    if (gtk_widget_get_realized(GTK_WIDGET(window_.get()))) {
        int bar_height = 0, width = 0, height = 0;
        gtk_widget_get_preferred_height(menu_bar_.get(), nullptr, &bar_height);
        gtk_window_get_size(window_.get(), &width, &height);
        gtk_window_resize(window_.get(), width, std::max(1, height + bar_height - old_height));
    }
}

void ShellWindow::destroy() {
    if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

void ShellWindow::detach() {
    disconnect();
    host_ = nullptr;
    if (runtime_) runtime_->forget(this);
    runtime_ = nullptr;
    if (!destroyed_) {
        destroyed_ = true;
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
    }
}

PhysicalSize ShellWindow::physical_size() const {
    GtkWidget* view = GTK_WIDGET(view_.get());
    int scale = gtk_widget_get_scale_factor(view);
    return {static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_width(view) * scale)),
            static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_height(view) * scale))};
}

// The Motif hints are the one way a client asks the window manager to leave out minimise or
// maximise. Many window managers honour them; openbox 3.6 keeps its buttons and allowed actions
// regardless, so core also refuses quietly to minimise or maximise such a window.
void ShellWindow::apply_functions() {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!surface) return;
    if (wanted_.minimizable == Minimizable::Yes && wanted_.maximizable == Maximizable::Yes) return;
    unsigned functions = GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    unsigned decorations = GDK_DECOR_BORDER | GDK_DECOR_RESIZEH | GDK_DECOR_TITLE | GDK_DECOR_MENU;
    if (wanted_.minimizable == Minimizable::Yes) {
        functions |= GDK_FUNC_MINIMIZE;
        decorations |= GDK_DECOR_MINIMIZE;
    }
    if (wanted_.maximizable == Maximizable::Yes) {
        functions |= GDK_FUNC_MAXIMIZE;
        decorations |= GDK_DECOR_MAXIMIZE;
    }
    gdk_window_set_functions(surface, static_cast<GdkWMFunction>(functions));
    gdk_window_set_decorations(surface, static_cast<GdkWMDecoration>(decorations));
}

// Signals.

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, ShellWindow* self) {
    if (self->host_) self->host_->window_event(window_event(WindowEvent::Kind::CloseRequested));
    return FALSE;
}

void ShellWindow::on_destroy(GtkWidget*, ShellWindow* self) {
    self->destroyed_ = true;
    // A handle may keep this object past the runtime; a destroyed window needs it no more.
    if (self->runtime_) self->runtime_->forget(self);
    self->runtime_ = nullptr;
    if (self->host_) self->host_->window_destroyed();
}

void ShellWindow::on_realize(GtkWidget*, ShellWindow* self) { self->apply_functions(); }

gboolean ShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, ShellWindow* self) {
    std::pair position{event->x, event->y};
    if (self->last_position_ != position) {
        self->last_position_ = position;
        if (self->host_) self->host_->window_event(window_event(WindowEvent::Kind::Moved));
    }
    return FALSE;
}

void ShellWindow::on_active(GObject*, GParamSpec*, ShellWindow* self) {
    bool active = gtk_window_is_active(self->window_.get());
    if (active == self->active_) return;
    self->active_ = active;
    if (self->host_)
        self->host_->window_event(
            window_event(active ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused));
}

void ShellWindow::on_scale(GObject*, GParamSpec*, ShellWindow* self) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_.get()));
    if (scale == self->last_scale_) return;
    self->last_scale_ = scale;
    if (self->host_)
        self->host_->window_event(window_event(WindowEvent::Kind::ScaleFactorChanged,
                                               self->physical_size(), static_cast<double>(scale)));
}

void ShellWindow::on_allocate(GtkWidget*, GdkRectangle*, ShellWindow* self) {
    PhysicalSize size = self->physical_size();
    if (size == self->last_size_) return;
    self->last_size_ = size;
    if (self->host_) self->host_->window_event(window_event(WindowEvent::Kind::Resized, size));
}

void ShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, ShellWindow* self) {
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            self->provisional_ = true;
            break;
        case WEBKIT_LOAD_COMMITTED: {
            self->provisional_ = false;
            const char* uri = webkit_web_view_get_uri(view);
            if (uri && may_notify(uri, self->own_url_)) ask_to_notify(view);
            if (self->host_) self->host_->document_committed(uri ? uri : "");
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            self->provisional_ = false;
            break;
        default:
            break;
    }
}

void ShellWindow::on_uri(GObject*, GParamSpec*, ShellWindow* self) {
    // Outside a load the URI changes only within the document (history state, fragment).
    if (self->provisional_) return;
    const char* uri = webkit_web_view_get_uri(self->view_.get());
    if (uri && self->host_) self->host_->document_url_changed(uri);
}

// A page's window.open() asks for a new view here, without a policy decision first. Core hears
// of it as a new window (which goes to the system's opener); no view is ever created.
GtkWidget* ShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                  ShellWindow* self) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (self->host_ && uri && *uri)
        (void)self->host_->navigation_requested(uri, Navigation::NewWindow, true);
    return nullptr;
}

// Every navigation, every new window and every response passes here: core decides what the
// window may show, and the backend creates no window of its own.
gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, ShellWindow* self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // What the engine cannot show is offered as a download, which goes through a save dialog.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
    bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                   how == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   how == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
    Navigation kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? Navigation::NewWindow
                                                                            : Navigation::InWindow;
    bool allowed = self->host_ && uri && self->host_->navigation_requested(uri, kind, by_user);
    if (allowed && kind == Navigation::InWindow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void ShellWindow::take_download(WebKitDownload* download) {
    if (!host_) return webkit_download_cancel(download);
    auto held =
        std::make_shared<GObjectPtr<WebKitDownload>>(GObjectPtr<WebKitDownload>::ref(download));
    const char* suggested =
        webkit_uri_response_get_suggested_filename(webkit_download_get_response(download));
    host_->download_requested(suggested ? suggested : "download",
                              [held](std::optional<std::filesystem::path> where) {
                                  WebKitDownload* download = held->get();
                                  if (!where) return webkit_download_cancel(download);
                                  webkit_download_set_allow_overwrite(download, TRUE);
                                  webkit_download_set_destination(download, where->c_str());
                              });
}

// Desktop notifications are for the window's own pages: a page of any other origin that asks
// is refused, and its Notification.permission reads "denied".
gboolean ShellWindow::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                            ShellWindow* self) {
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
    const char* uri = webkit_web_view_get_uri(view);
    if (may_notify(uri ? uri : "", self->own_url_))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

// A web process learns which origins may notify only as it starts (see web_engine.hpp), and the
// window's process may have started before its page's origin was known. The engine passes a
// page's own request on to the shell only from a user gesture, which a script the shell runs
// counts as; so the shell asks on the page's behalf, from its private world, and answers itself
// above. Once granted, every web process of the context knows it.
void ShellWindow::ask_to_notify(WebKitWebView* view) {
    compat::evaluate_script(
        view,
        "if (typeof Notification !== 'undefined' && Notification.permission === 'default')"
        " Notification.requestPermission().catch(function () {}); undefined",
        kBridgeWorld);
}

// The engine shows the notification on the desktop, through the notification server of the
// session bus; when the user activates it, the engine calls the page's click handler (which
// shows what it is about) and the window comes forward. The handler is tied to the view, so a
// notification that outlives its window calls nothing.
gboolean ShellWindow::on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                                           ShellWindow*) {
    g_signal_connect_object(notification, "clicked", G_CALLBACK(on_notification_clicked), view,
                            static_cast<GConnectFlags>(0));
    return FALSE;
}

void ShellWindow::on_notification_clicked(WebKitNotification*, WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!GTK_IS_WINDOW(top)) return;
    gtk_window_present(GTK_WINDOW(top));
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

void ShellWindow::on_message(WebKitUserContentManager*, compat::ScriptMessage* message,
                             ShellWindow* self) {
    if (!self->host_) return;
    if (auto text = compat::script_message_text(message)) self->host_->page_message(*text);
}

// Operations.

Result<> ShellWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_.get()));
    return {};
}

Result<> ShellWindow::unminimize() {
    gtk_window_deiconify(window_.get());
    return {};
}

Result<> ShellWindow::minimize() {
    gtk_window_iconify(window_.get());
    return {};
}

Result<> ShellWindow::maximize_toggle() {
    if (gtk_window_is_maximized(window_.get()))
        gtk_window_unmaximize(window_.get());
    else
        gtk_window_maximize(window_.get());
    return {};
}

Result<> ShellWindow::focus() {
    gtk_window_present(window_.get());
    gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
    return {};
}

Result<bool> ShellWindow::has_focus() {
    return static_cast<bool>(gtk_window_is_active(window_.get()));
}

Result<> ShellWindow::request_close() {
    // GTK delivers the close request from the loop, like a click on the close button.
    gtk_window_close(window_.get());
    return {};
}

Result<std::string> ShellWindow::title() {
    const char* title = gtk_window_get_title(window_.get());
    return std::string(title ? title : "");
}

Result<std::string> ShellWindow::url() {
    // The URI is null before content has begun loading.
    const char* uri = webkit_web_view_get_uri(view_.get());
    if (!uri) return fail("window `" + wanted_.label + "` has not begun loading a page");
    return std::string(uri);
}

Result<> ShellWindow::eval(std::string_view script) {
    compat::evaluate_script(view_.get(), std::string(script));
    return {};
}

Result<> ShellWindow::eval_in_bridge(std::string_view script) {
    compat::evaluate_script(view_.get(), std::string(script), kBridgeWorld);
    return {};
}

Result<> ShellWindow::reload() {
    webkit_web_view_reload(view_.get());
    return {};
}

Result<> ShellWindow::load(const WindowContent& content) {
    // What the window is asked to show is its own page from now on (a service that started again
    // listens on another port).
    own_url_ = content_url(content);
    webkit_web_view_load_uri(view_.get(), own_url_.c_str());
    return {};
}

Result<> ShellWindow::set_zoom(double factor) {
    webkit_web_view_set_zoom_level(view_.get(), factor);
    return {};
}

Result<PhysicalSize> ShellWindow::inner_size() { return physical_size(); }

Result<double> ShellWindow::scale_factor() {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_.get())));
}

Result<> ShellWindow::edit(EditCommand command) {
    webkit_web_view_execute_editing_command(view_.get(), editing_command(command));
    return {};
}

}  // namespace shellkit::gtk

namespace shellkit::gtk {

// Before the window is on screen the bar has no allocation yet; its wish is what it will get.
int ShellWindow::menu_bar_height() const {
    if (!menu_bar_) return 0;
    if (gtk_widget_get_mapped(GTK_WIDGET(window_.get())))
        return gtk_widget_get_allocated_height(menu_bar_.get());
    int height = 0;
    gtk_widget_get_preferred_height(menu_bar_.get(), nullptr, &height);
    return height;
}

Result<WindowGeometry> ShellWindow::geometry() {
    GtkWindow* window = window_.get();
    int bar = menu_bar_height();
    int width = 0, height = 0;
    WindowGeometry g;
    // The position is the frame's top-left corner, which gtk_window_move() takes back.
    gtk_window_get_position(window, &g.x, &g.y);
    gtk_window_get_size(window, &width, &height);
    g.width = std::max(1, width);
    g.height = std::max(1, height - bar);
    g.frame_height = bar;
    g.decorated = gtk_window_get_decorated(window);
    g.visible = gtk_widget_get_visible(GTK_WIDGET(window));
    g.maximized = gtk_window_is_maximized(window);
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
        surface && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(surface, &frame);
        g.frame_width = std::max(0, frame.width - width);
        g.frame_height = std::max(0, frame.height - height) + bar;
        GdkWindowState state = gdk_window_get_state(surface);
        g.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
        g.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    }
    return g;
}

Result<> ShellWindow::set_geometry(const WindowGeometry& g) {
    GtkWindow* window = window_.get();
    GtkWidget* widget = GTK_WIDGET(window);
    if (static_cast<bool>(gtk_window_get_decorated(window)) != g.decorated)
        gtk_window_set_decorated(window, g.decorated);
    GdkWindow* surface = gtk_widget_get_window(widget);
    bool fullscreen = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN);
    if (fullscreen && !g.fullscreen) gtk_window_unfullscreen(window);
    if (gtk_window_is_maximized(window) && !g.maximized) gtk_window_unmaximize(window);
    // The normal place and size come first, so a maximised window goes back to them later. The
    // menu bar is added, so that the webview gets the whole inner size.
    gtk_window_move(window, g.x, g.y);
    gtk_window_resize(window, std::max(1, g.width), std::max(1, g.height + menu_bar_height()));
    if (g.maximized) gtk_window_maximize(window);
    if (g.fullscreen && !fullscreen) gtk_window_fullscreen(window);
    // A window not yet shown is shown by open(); one on screen is hidden or shown as asked.
    if (gtk_widget_get_realized(widget)) {
        if (g.visible && !gtk_widget_get_visible(widget)) gtk_widget_show(widget);
        if (!g.visible && gtk_widget_get_visible(widget)) gtk_widget_hide(widget);
    }
    return {};
}

Result<bool> ShellWindow::dark_theme() {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_.get()));
    gboolean prefer_dark = FALSE;
    char* raw = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &raw, nullptr);
    StringPtr theme(raw);
    return prefer_dark || (theme && (g_str_has_suffix(theme.get(), "-dark") ||
                                     g_str_has_suffix(theme.get(), ":dark")));
}

}  // namespace shellkit::gtk
