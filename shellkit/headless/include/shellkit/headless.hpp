// The headless runtime: the whole shellkit interface in process, without a display,
// deterministic, and able to make chosen operations fail. Unit tests only; never shipped.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shellkit/app.hpp"

namespace shellkit::headless {

// Operations that can be told to fail. A set fault makes every later call fail with
// "<operation> failed (injected)" until it is cleared.
struct Faults {
    bool init = false;
    bool create_window = false;
    bool install_menu = false;
    bool show = false;
    bool unminimize = false;
    bool focus = false;
    bool focus_query = false;
    bool url = false;
    bool eval = false;
    bool zoom = false;
    bool inner_size = false;
    bool scale_factor = false;
    bool spawn = false;
    // The event loop is gone: nothing can be posted to it any more.
    bool dead_loop = false;
};

struct SpawnRecord {
    std::string program;
    std::vector<std::string> args;
};

// What a headless window has been asked to do, for tests to inspect.
class HeadlessWindow : public Window {
  public:
    HeadlessWindow(class HeadlessRuntime& runtime, App& app, WindowOptions options);

    const std::string& label() const override { return options_.label; }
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

    // Test controls.
    const WindowOptions& options() const { return options_; }
    void set_url(std::string url) { url_ = std::move(url); }
    // Simulates the window system resizing the window or changing its scale factor.
    void resize(PhysicalSize size);
    void change_scale(double factor, PhysicalSize size);
    void emit(const WindowEvent& event);
    // Marks the window destroyed and tells its handlers; the runtime forgets it.
    void destroy_now();

    bool destroyed = false;
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    int show_calls = 0;
    int reloads = 0;
    double zoom = 1.0;
    double scale = 1.0;
    PhysicalSize size;
    std::vector<std::string> scripts;
    // Every operation on the window in order ("show", "unminimize", "focus", "eval", ...).
    std::vector<std::string> calls;

  private:
    Result<> alive(const char* operation);

    HeadlessRuntime& runtime_;
    App& app_;
    WindowOptions options_;
    std::string url_;
    std::vector<WindowEventHandler> handlers_;
};

class HeadlessRuntime : public Runtime {
  public:
    Result<> init(App& app) override;
    int run(App& app) override;
    void request_exit(App& app, int code) override;
    Result<WindowHandle> create_window(App& app, const WindowOptions& options) override;
    WindowHandle find_window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    Result<> install_menu(App& app, const Menu& menu) override;
    void prepare_web_engine(App& app) override;
    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> app_data_dir(std::string_view identifier) override;
    Result<std::filesystem::path> executable_path() override;
    Result<> spawn_detached(const std::string& program,
                            const std::vector<std::string>& args) override;

    // Queues work for the loop; fails when the loop is dead.
    Result<> post(std::function<void()> task);
    // Runs queued work until the queue is empty.
    void drain();
    void forget(const std::string& label);
    void focus_only(const HeadlessWindow* window);

    Faults faults;
    // Paths the runtime reports; an unset value falls back to the real Linux mapping.
    std::optional<Result<std::filesystem::path>> resource_dir_answer;
    std::optional<Result<std::filesystem::path>> executable_answer;
    std::optional<Result<std::filesystem::path>> app_data_dir_answer;
    std::vector<SpawnRecord> spawned;
    std::vector<std::string> event_log;
    bool exit_requested = false;
    int exit_code = 0;
    int menus_installed = 0;
    // How often the web engine was asked to start ahead of a window, and how many windows
    // existed at the first request.
    int web_engine_preparations = 0;
    std::optional<std::size_t> windows_when_web_engine_prepared;

  private:
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    std::deque<std::function<void()>> queue_;
};

// The headless runtime behind an application built with this backend.
HeadlessRuntime& runtime(App& app);
// The headless window behind a handle.
HeadlessWindow& window(const WindowHandle& handle);

}  // namespace shellkit::headless
