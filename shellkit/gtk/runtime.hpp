// The GTK backend: one runtime per application, one ShellWindow per GtkWindow.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat.hpp"
#include "gobject_ptr.hpp"
#include "shellkit/app.hpp"

namespace shellkit::gtk {

class GtkRuntime;

// Events built field by field: designated initializers that leave fields out draw warnings
// from GCC 12.
inline WindowEvent window_event(WindowEvent::Kind kind, PhysicalSize size = {},
                                double scale = 1.0) {
    WindowEvent event{};
    event.kind = kind;
    event.size = size;
    event.scale_factor = scale;
    return event;
}

inline RunEvent run_event(RunEvent::Kind kind, int exit_code = 0) {
    RunEvent event{};
    event.kind = kind;
    event.exit_code = exit_code;
    return event;
}

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
  public:
    ShellWindow(GtkRuntime& runtime, App& app, const WindowOptions& wanted);
    ~ShellWindow() override;

    // Builds the widgets; start() then sizes and shows the window and loads its content.
    // A related view, when given, lends the webview its web process.
    void build(WebKitWebContext* context, WebKitSettings* settings, const std::string* page_script,
               WebKitWebView* related = nullptr);
    void start();

    const std::string& label() const override { return wanted_.label; }
    Result<> show() override;
    Result<> unminimize() override;
    Result<> minimize() override;
    Result<> toggle_maximize() override;
    Result<> set_focus() override;
    Result<bool> is_focused() override;
    Result<> close() override;
    Result<> destroy() override;
    Result<std::string> title() override;
    Result<std::string> url() override;
    Result<> eval(std::string_view script) override;
    Result<> reload() override;
    Result<> set_zoom(double factor) override;
    Result<PhysicalSize> inner_size() override;
    Result<double> scale_factor() override;
    void on_event(WindowEventHandler handler) override;

    bool is_open() const { return !closed_; }
    GtkWindow* gtk_window() const { return window_.get(); }
    WebKitWebView* web_view() const { return view_.get(); }
    // Replaces the menu bar and its accelerators; nullptr removes them.
    void set_menu_bar(GObjectPtr<GtkWidget> bar, GObjectPtr<GtkAccelGroup> accelerators);
    // Delivers an event to the page's __SHELLKIT__.event listeners.
    Result<> emit_to_page(std::string_view event, const nlohmann::json& payload);
    // The runtime is going away: destroys the window without delivering events.
    void detach();

  private:
    Result<> alive() const;
    void deliver(const WindowEvent& event);
    void apply_functions();
    PhysicalSize physical_size() const;
    void handle_page_call(const std::string& message);

    static gboolean on_delete(GtkWidget*, GdkEvent*, ShellWindow* self);
    static void on_destroy(GtkWidget*, ShellWindow* self);
    static void on_realize(GtkWidget*, ShellWindow* self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, ShellWindow* self);
    static void on_active(GObject*, GParamSpec*, ShellWindow* self);
    static void on_scale(GObject*, GParamSpec*, ShellWindow* self);
    static void on_allocate(GtkWidget*, GdkRectangle* allocation, ShellWindow* self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, ShellWindow* self);
    static void on_uri(GObject*, GParamSpec*, ShellWindow* self);
    static void on_message(WebKitUserContentManager*, compat::ScriptMessage* message,
                           ShellWindow* self);

    GtkRuntime* runtime_;
    App* app_;
    WindowOptions wanted_;
    GObjectPtr<GtkWindow> window_;
    GObjectPtr<GtkWidget> box_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<GtkWidget> menu_bar_;
    GObjectPtr<GtkAccelGroup> accelerators_;
    std::vector<WindowEventHandler> handlers_;
    bool closed_ = false;
    bool active_ = false;
    PhysicalSize last_size_;
    std::optional<std::pair<int, int>> last_position_;
    int last_scale_ = 1;
    // Counts committed documents, so that a reply meant for an earlier document is dropped.
    std::uint64_t document_ = 0;
    // The URL of the document that runs in the view. The view's URI moves on as soon as a
    // navigation starts, while the previous document can still send messages.
    std::string document_url_;
    bool provisional_ = false;
};

class GtkRuntime final : public Runtime {
  public:
    GtkRuntime() = default;
    ~GtkRuntime() override;

    Result<> init(App& app) override;
    int run(App& app) override;
    void request_exit(App& app, int code) override;

    Result<WindowHandle> create_window(App& app, const WindowOptions& wanted) override;
    WindowHandle find_window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    Result<> install_menu(App& app, const Menu& menu) override;
    void prepare_web_engine(App& app) override;

    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> app_data_dir(std::string_view identifier) override;
    Result<std::filesystem::path> executable_path() override;
    Result<> spawn_detached(const std::string& program,
                            const std::vector<std::string>& args) override;

    enum class Loop { NotStarted, Running, Ended };
    Loop loop_state() const { return loop_state_; }

    // A window whose GtkWindow has been destroyed leaves the application; when it was the
    // last, the loop ends through the exit path.
    void forget_window(const std::string& label);
    void exit_if_no_windows();
    // What a predefined menu item does, for the window whose menu bar holds it.
    void run_predefined(const PredefinedItem& item, ShellWindow* owner);

  private:
    struct LoopDeleter {
        void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
    };

    void attach_menu(ShellWindow& window);

    App* app_ = nullptr;
    void ensure_web_context(App& app);

    bool initialised_ = false;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitSettings> settings_;
    // The view that started the first web process ahead of the first window, which takes it over.
    GObjectPtr<WebKitWebView> first_process_view_;
    bool started_windows_ = false;
    std::unique_ptr<GMainLoop, LoopDeleter> loop_;
    Loop loop_state_ = Loop::NotStarted;
    std::vector<std::shared_ptr<ShellWindow>> windows_;
    std::optional<Menu> menu_;
    std::string page_script_;
    bool exit_requested_ = false;
    int exit_code_ = 0;
};

}  // namespace shellkit::gtk
