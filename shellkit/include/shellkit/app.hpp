// The application: built once from a builder and the generated context, then run on the main
// thread. A backend (GTK, or the headless test runtime) is chosen at link time and provides
// the event loop and the windows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shellkit/backend.hpp"
#include "shellkit/context.hpp"
#include "shellkit/menu.hpp"
#include "shellkit/permissions.hpp"
#include "shellkit/result.hpp"
#include "shellkit/window.hpp"

namespace shellkit {

class App;
class Runtime;
std::unique_ptr<Runtime> make_runtime();

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit, Window };
    Kind kind;
    // Window: the window and what happened to it.
    std::string window_label;
    WindowEvent window_event{WindowEvent::Kind::Moved, {}, 1.0};
    // ExitRequested and Exit: the status the process will end with.
    int exit_code = 0;
};

// A page's call of a command, delivered only after the permission check let it through.
struct Invocation {
    std::string command;
    nlohmann::json args;
    Caller caller;
};

using Reply = std::function<void(std::expected<nlohmann::json, std::string>)>;
// Hands a command's outcome to the page: its value (null for one without), or the error's text,
// with which the call is rejected.
void settle(const Reply& reply, Result<nlohmann::json> outcome);
void settle(const Reply& reply, const Result<>& outcome);
using CommandHandler = std::function<void(App&, const Invocation&, Reply)>;
using SetupHook = std::function<Result<>(App&)>;
using RunEventCallback = std::function<void(App&, const RunEvent&)>;

// A plug-in adds a facility: its part of the page's global script API and the commands it
// answers itself. Its commands are named "<facility>.<call>" ("dialog.open").
struct Plugin {
    std::string name;
    // Script that adds the facility's member to the global script API object.
    std::string script;
    // The calls, without the facility's prefix.
    std::vector<std::string> calls;
    nlohmann::json settings = nlohmann::json::object();
    // Answers the facility's calls once the permission check let them through; a facility
    // without one answers that its calls are not supported.
    CommandHandler handler;
    // Called with every new window before it is first shown.
    std::function<void(App&, Window&)> window_created;
    // Called once when the application's exit is requested, while its windows are still open.
    std::function<void(App&)> exiting;
};

class App final : private AppHost {
  public:
    App(Context context, std::vector<Plugin> plugins, CommandHandler command_handler,
        SetupHook setup, WebData web_data, std::unique_ptr<Runtime> runtime,
        Inspector inspector = Inspector::Off, std::filesystem::path web_data_dir = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Context& context() const override { return context_; }
    const std::vector<Plugin>& plugins() const { return plugins_; }
    bool has_plugin(std::string_view name) const;
    WebData web_data() const override { return web_data_; }
    const std::filesystem::path& web_data_dir() const override { return web_data_dir_; }
    Inspector inspector() const override { return inspector_; }

    // Managed state: one value per type, constructed in place. Returns false (and constructs
    // nothing) when a value of that type is already registered.
    template <class T, class... Args>
    bool manage(Args&&... args) {
        std::lock_guard lock(state_mutex_);
        auto [it, inserted] = state_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
        return inserted;
    }
    // The value of type T, or nullptr when none is registered.
    template <class T>
    T* try_state() {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    // The value of type T, which must be registered.
    template <class T>
    T& state() {
        T* value = try_state<T>();
        if (!value) missing_state(typeid(T).name());
        return *value;
    }

    // Labels are the identity of windows: not empty, and unique among the open ones.
    Result<WindowHandle> create_window(const WindowOptions& options);
    // The open window with this label, or nullptr.
    WindowHandle window(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    // Installs the application-wide menu and the one listener for its own items. Every
    // accelerator must be understood before any of the menu is shown.
    Result<> set_menu(Menu menu, MenuHandler handler);
    const Menu* menu() const { return menu_ ? &*menu_ : nullptr; }

    // Ends the loop through the normal exit path: exit requested (once), then exit.
    void exit(int code = 0);
    bool loop_running() const { return loop_ == Loop::Running; }
    // Runs a task on the main thread from the loop; callable from any thread.
    Result<> post(std::function<void()> task);
    // Whether the caller runs on the thread that runs the loop (the one that built the app).
    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

    // Starts the web engine now (its context and first web processes), so that a window created
    // later does not wait for it. Shows nothing.
    void prepare_web_engine();

    // Puts a cookie into the web engine for every window's pages from `cookie.host`: sent only
    // with requests to that host, never readable by a page's scripts (HttpOnly), never sent with
    // a request that another site starts (SameSite=Strict), kept in memory only, for as long as
    // the application runs. Done before the windows that need it load anything.
    Result<> set_session_cookie(const SessionCookie& cookie);

    // Starts a program with arguments, without waiting for it or reading its result.
    Result<> spawn_detached(const std::string& program, const std::vector<std::string>& args);

    // Native dialogs over a window (or none); the answer comes once, from the loop.
    void show_message(const MessageRequest& request, Window* parent,
                      std::function<void()> dismissed);
    void show_file_dialog(const FileDialogRequest& request, Window* parent,
                          std::function<void(FileDialogAnswer)> answered);
    Result<std::vector<Monitor>> monitors();

    Result<std::filesystem::path> resource_dir();
    Result<std::filesystem::path> app_data_dir();
    // Where the application keeps its settings: $XDG_CONFIG_HOME/<identifier> on Linux.
    Result<std::filesystem::path> app_config_dir();
    Result<std::filesystem::path> executable_path();

    // Calls on_readable on the main thread whenever the descriptor has input, for as long as the
    // loop runs and the callback returns true. The descriptor stays the caller's.
    Result<> watch_readable(int fd, std::function<bool()> on_readable);

    // What a window may show. Embedded pages, and plain HTTP from the loopback interface on a
    // port that has not been retired. Anything else is refused; where the user asked for it (a
    // link, a form) or a page asked for a new window, the system's opener gets it instead.
    // Returns whether the window may load it.
    bool decide_navigation(std::string_view url, Navigation kind, bool by_user);
    bool shows_in_window(std::string_view url) const;
    // A service on this port has gone: no window loads from it again, whoever listens there now.
    void retire_loopback_port(std::uint16_t port);

    // Runs the event loop until it ends; returns the exit status.
    int run(RunEventCallback callback);

  private:
    friend class Window;
    friend class Builder;
    friend Runtime& runtime_of(App& app);
    enum class Loop { NotStarted, Running, Ended };

    [[noreturn]] static void missing_state(const char* type);
    void emit(const RunEvent& event);
    // Checks a page's call against the command table and hands it to whoever the table says
    // declares it: the command handler for the application's own, the plug-in for a facility's,
    // core for the framework's. A framework or facility command that nothing here answers is
    // rejected as not supported.
    void invoke(const Invocation& invocation, Reply reply);
    void forget(const Window& window);
    bool retired(std::string_view url) const;
    void window_gone();
    // The focused window, else the one with this label.
    WindowHandle focused_or(std::string_view label) const;

    // What the backend reports.
    void loop_ready() override;
    void quit_requested() override;
    void menu_entry_activated(const MenuEntry& entry, std::string_view window_label) override;
    const std::string& page_script() const override { return page_script_; }

    Context context_;
    std::vector<Plugin> plugins_;
    CommandHandler command_handler_;
    SetupHook setup_;
    WebData web_data_;
    Inspector inspector_;
    std::filesystem::path web_data_dir_;
    std::string page_script_;
    RunEventCallback run_callback_;
    std::unique_ptr<Runtime> runtime_;
    std::vector<WindowHandle> windows_;
    std::optional<Menu> menu_;
    MenuHandler menu_handler_;
    bool setup_done_ = false;
    Loop loop_ = Loop::NotStarted;
    std::thread::id loop_thread_ = std::this_thread::get_id();
    bool exit_requested_ = false;
    std::vector<int> retired_ports_;
    int exit_code_ = 0;

    std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

class Builder {
  public:
    Builder& plugin(Plugin plugin);
    Builder& on_command(CommandHandler handler);
    Builder& on_setup(SetupHook hook);
    Builder& web_data(WebData where);
    // Keeps the webviews' storage, cookies and caches in `dir` rather than with the
    // application's data (persistent, unlike memory only: the engine lets only pages of a
    // persistent session show desktop notifications).
    Builder& web_data_dir(std::filesystem::path dir);
    Builder& inspector(Inspector offered);
    // Builds on the backend linked into the program. Inline, so that the reference to the
    // backend comes from the program's own objects and static linking finds it.
    Result<std::unique_ptr<App>> build(Context context) {
        return build_on(std::move(context), make_runtime());
    }
    Result<std::unique_ptr<App>> build_on(Context context, std::unique_ptr<Runtime> runtime);

  private:
    std::vector<Plugin> plugins_;
    CommandHandler command_handler_;
    SetupHook setup_;
    WebData web_data_ = WebData::Persistent;
    Inspector inspector_ = Inspector::Off;
    std::filesystem::path web_data_dir_;
};

}  // namespace shellkit
