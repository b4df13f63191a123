// The headless runtime: the backend interface in process, without a display, deterministic, and
// able to make chosen operations fail. Everything that is not drawing is core's, so an
// application behaves here as it does on a real backend. Unit tests only; never shipped.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shellkit/app.hpp"
#include "shellkit/backend.hpp"

namespace shellkit::headless {

// Operations that can be told to fail. A set fault makes every later call fail with
// "<operation> failed (injected)" until it is cleared.
struct Faults {
    bool init = false;
    bool create_window = false;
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
    bool geometry = false;
    bool monitors = false;
    bool cookie = false;
    // The event loop is gone: nothing can be posted to it any more.
    bool dead_loop = false;
};

struct SpawnRecord {
    std::string program;
    std::vector<std::string> args;
};

class HeadlessRuntime;

// What a headless window has been asked to do, for tests to inspect.
class HeadlessWindow final : public NativeWindow {
  public:
    HeadlessWindow(HeadlessRuntime& runtime, WindowHost& host, WindowOptions options,
                   const Menu* menu);
    ~HeadlessWindow() override;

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

    // Test controls.
    const WindowOptions& options() const { return options_; }
    const std::string& label() const { return options_.label; }
    // Simulates the page navigating to another document.
    void set_url(std::string url);
    // Simulates the page (or, with by_user, a link the user clicked) asking to go to an address
    // in this window or a new one; the window goes there when core lets it. Returns core's answer.
    bool navigate(std::string url, Navigation kind = Navigation::InWindow, bool by_user = false);
    // Simulates the page starting a download; the destination core chose (or nothing) lands in
    // download_destinations once the save dialog has been answered.
    void start_download(std::string suggested_name);
    std::vector<std::optional<std::filesystem::path>> download_destinations;
    // Every address loaded on core's request (load()), in order.
    std::vector<std::string> loads;
    // Simulates the window system resizing the window or changing its scale factor.
    void resize(PhysicalSize size);
    void change_scale(double factor, PhysicalSize size);
    void emit(const WindowEvent& event);
    // Simulates the page asking to show desktop notifications; returns the shell's answer, as
    // the window system backend gives it: granted to the window's own origin only.
    bool request_notifications();
    // Simulates the user activating a notification the page showed: the window comes forward.
    void activate_notification();
    // Simulates the page's relay posting a message.
    void send_from_page(std::string_view message);
    // Simulates the user activating the menu entry with this label in this window's menu; false
    // when the window shows no such entry.
    bool activate_menu_entry(std::string_view label);

    bool destroyed = false;
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool focused = false;
    bool dark = false;
    // Where the window is: the frame's top-left corner, and the frame around the inner size.
    int x = 0;
    int y = 0;
    int frame_width = 0;
    int frame_height = 0;
    // Every geometry the window was given, in order.
    std::vector<WindowGeometry> placed;
    int reloads = 0;
    double zoom = 1.0;
    double scale = 1.0;
    PhysicalSize size;
    std::vector<std::string> scripts;
    // Scripts evaluated in the bridge's private world: replies and events.
    std::vector<std::string> bridge_scripts;
    // Called with each of them, as the page's relay would receive it.
    std::function<void(std::string_view)> on_bridge_script;
    std::vector<EditCommand> edits;
    // Every operation on the window in order ("show", "unminimize", "focus", "eval", ...).
    std::vector<std::string> calls;
    const Menu* menu = nullptr;

  private:
    Result<> record(const char* operation);

    HeadlessRuntime* runtime_;
    WindowHost* host_;
    // Expires with the window, so that work it posted does not reach it afterwards.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    WindowOptions options_;
    std::string own_url_;
    std::string url_;
};

class HeadlessRuntime final : public Runtime {
  public:
    Result<> init(AppHost& host) override;
    void run() override;
    void quit() override;
    Result<> post(std::function<void()> task) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                        WindowHost& host,
                                                        const Menu* menu) override;
    void prepare_web_engine() override;
    Result<> set_session_cookie(const SessionCookie& cookie) override;
    void show_about(const std::string& name, const std::string& version,
                    NativeWindow* parent) override;
    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> app_data_dir(std::string_view identifier) override;
    Result<std::filesystem::path> app_config_dir(std::string_view identifier) override;
    void show_message(const MessageRequest& request, NativeWindow* parent,
                      std::function<void()> dismissed) override;
    void show_file_dialog(const FileDialogRequest& request, NativeWindow* parent,
                          std::function<void(FileDialogAnswer)> answered) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<std::filesystem::path> executable_path() override;
    Result<> spawn_detached(const std::string& program,
                            const std::vector<std::string>& args) override;
    Result<> watch_readable(int fd, std::function<bool()> on_readable) override;

    // Runs the callback of every watched descriptor that has input now, once; returns how many
    // ran. The loop does not poll by itself: a test says when.
    int poll_watches();

    // Runs queued work until the queue is empty.
    void drain();
    void focus_only(const HeadlessWindow* window);
    void forget(const HeadlessWindow* window);
    AppHost& host() { return *host_; }

    Faults faults;
    // Paths the runtime reports; an unset value falls back to the real Linux mapping.
    std::optional<Result<std::filesystem::path>> resource_dir_answer;
    std::optional<Result<std::filesystem::path>> executable_answer;
    std::optional<Result<std::filesystem::path>> app_data_dir_answer;
    std::optional<Result<std::filesystem::path>> app_config_dir_answer;
    // The displays attached; one 1920x1080 display unless a test says otherwise.
    std::vector<Monitor> attached{Monitor{.name = "headless",
                                          .area = {0, 0, 1920, 1080},
                                          .work_area = {0, 0, 1920, 1080},
                                          .primary = true}};
    // Dialogs shown, with the label of the window they were attached to ("" for none).
    struct ShownMessage {
        MessageRequest request;
        std::string parent;
    };
    struct ShownFileDialog {
        FileDialogRequest request;
        std::string parent;
    };
    std::vector<ShownMessage> messages;
    std::vector<ShownFileDialog> file_dialogs;
    // What the user chooses in the next file dialogs, in order; with none left, they cancel.
    std::deque<FileDialogAnswer> file_dialog_answers;
    std::vector<SpawnRecord> spawned;
    // "name version" of every about dialog shown.
    std::vector<std::string> abouts;
    // How often the web engine was asked to start ahead of a window, and how many windows were
    // open the first time.
    int web_engine_preparations = 0;
    std::optional<std::size_t> windows_when_web_engine_prepared;
    // The session cookies set, each with how many windows were open when it was set.
    struct SetCookie {
        SessionCookie cookie;
        std::size_t windows_open;
    };
    std::vector<SetCookie> session_cookies;

  private:
    // Runs the oldest queued task; false when there is none.
    bool run_next();

    struct FdWatch {
        int fd;
        std::function<bool()> on_readable;
    };

    AppHost* host_ = nullptr;
    std::vector<FdWatch> fd_watches_;
    bool quit_ = false;
    std::vector<HeadlessWindow*> windows_;
    std::deque<std::function<void()>> queue_;
};

// The headless runtime behind an application built with this backend.
HeadlessRuntime& runtime(App& app);
// The headless window behind a handle.
HeadlessWindow& window(const WindowHandle& handle);

}  // namespace shellkit::headless
