// A shell window: a GtkWindow with an optional menu bar above one webview. It carries out what
// core asks and reports what happens to the window host; it decides nothing itself.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "closures.hpp"
#include "compat.hpp"
#include "shellkit/backend.hpp"

namespace shellkit::gtk {

class GtkRuntime;

class ShellWindow final : public NativeWindow {
  public:
    ShellWindow(GtkRuntime& runtime, WindowHost& host, const WindowOptions& wanted);
    ~ShellWindow() override;

    // Builds the widgets; open() then sizes and shows the window and loads its content. A related
    // view, when given, lends the webview its web process.
    void build(WebKitWebContext* context, WebKitSettings* settings, const std::string* page_script,
               const Menu* menu, WebKitWebView* related = nullptr);

    void open() override;
    Result<> show() override;
    Result<> unminimize() override;
    Result<> minimize() override;
    Result<> maximize_toggle() override;
    Result<> focus() override;
    Result<bool> has_focus() override;
    Result<> request_close() override;
    void destroy() override;
    void detach() override;
    Result<std::string> title() override;
    Result<std::string> url() override;
    Result<> eval(std::string_view script) override;
    Result<> eval_in_bridge(std::string_view script) override;
    Result<> reload() override;
    Result<> load(const WindowContent& content) override;
    Result<> set_zoom(double factor) override;
    Result<PhysicalSize> inner_size() override;
    Result<double> scale_factor() override;
    Result<> edit(EditCommand command) override;
    Result<WindowGeometry> geometry() override;
    Result<> set_geometry(const WindowGeometry& geometry) override;
    Result<bool> dark_theme() override;
    void set_menu(const Menu* menu) override;

    const std::string& label() const { return wanted_.label; }
    // The address of the page the window was last asked to show: pages of its origin may notify.
    const std::string& own_url() const { return own_url_; }
    GtkWindow* gtk_window() const { return window_.get(); }
    WebKitWebView* web_view() const { return view_.get(); }
    // A download of this window's page: the user chooses where it goes, or cancels it.
    void take_download(WebKitDownload* download);

  private:
    void disconnect();
    void apply_functions();
    PhysicalSize physical_size() const;
    int menu_bar_height() const;

    static gboolean on_delete(GtkWidget*, GdkEvent*, ShellWindow* self);
    static void on_destroy(GtkWidget*, ShellWindow* self);
    static void on_realize(GtkWidget*, ShellWindow* self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, ShellWindow* self);
    static void on_active(GObject*, GParamSpec*, ShellWindow* self);
    static void on_scale(GObject*, GParamSpec*, ShellWindow* self);
    static void on_allocate(GtkWidget*, GdkRectangle* allocation, ShellWindow* self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, ShellWindow* self);
    static void on_uri(GObject*, GParamSpec*, ShellWindow* self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, ShellWindow* self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, ShellWindow* self);
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                          ShellWindow* self);
    static gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                                         ShellWindow*);
    static void on_notification_clicked(WebKitNotification*, WebKitWebView* view);
    static void ask_to_notify(WebKitWebView* view);
    static void on_message(WebKitUserContentManager*, compat::ScriptMessage* message,
                           ShellWindow* self);

    GtkRuntime* runtime_;
    WindowHost* host_;
    WindowOptions wanted_;
    std::string own_url_;
    GObjectPtr<GtkWindow> window_;
    GObjectPtr<GtkWidget> box_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<GtkWidget> menu_bar_;
    GObjectPtr<GtkAccelGroup> accelerators_;
    bool destroyed_ = false;
    bool active_ = false;
    PhysicalSize last_size_;
    std::optional<std::pair<int, int>> last_position_;
    int last_scale_ = 1;
    bool provisional_ = false;
};

}  // namespace shellkit::gtk
