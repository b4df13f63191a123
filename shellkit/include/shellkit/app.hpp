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
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shellkit/context.hpp"
#include "shellkit/menu.hpp"
#include "shellkit/permissions.hpp"
#include "shellkit/result.hpp"
#include "shellkit/window.hpp"

namespace shellkit {

class App;
class Runtime;

// Provided by the backend that is linked in.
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
using CommandHandler = std::function<void(App&, const Invocation&, Reply)>;
using SetupHook = std::function<Result<>(App&)>;
using RunEventCallback = std::function<void(App&, const RunEvent&)>;

// Where the webviews keep their storage, cookies and caches: with the application's data, or in
// memory only, so that a run leaves nothing of the web engine behind.
enum class WebData { Persistent, InMemory };

// A plug-in adds a facility: its part of the page's global script API and the commands it
// answers itself.
struct Plugin {
    std::string name;
    // Script that adds the facility's member to the global script API object.
    std::string script;
    std::vector<std::string> commands;
    nlohmann::json settings = nlohmann::json::object();
};

class App {
  public:
    App(Context context, std::vector<Plugin> plugins, CommandHandler command_handler,
        SetupHook setup, WebData web_data, std::unique_ptr<Runtime> runtime);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Context& context() const { return context_; }
    const std::vector<Plugin>& plugins() const { return plugins_; }
    bool has_plugin(std::string_view name) const;
    WebData web_data() const { return web_data_; }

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

    Result<WindowHandle> create_window(const WindowOptions& options);
    // The open window with this label, or nullptr.
    WindowHandle window(std::string_view label);
    std::vector<std::string> window_labels();

    // Installs the application-wide menu and the one listener for its items.
    Result<> set_menu(Menu menu, MenuHandler handler);
    const Menu* menu() const { return menu_ ? &*menu_ : nullptr; }

    // Ends the loop through the normal exit path: exit requested, then exit.
    void exit(int code = 0);

    // Starts the web engine now (its context and first web processes), so that a window created
    // later does not wait for it. Shows nothing; a backend without a web engine does nothing.
    void prepare_web_engine();

    // Starts a program with arguments, without waiting for it or reading its result.
    Result<> spawn_detached(const std::string& program, const std::vector<std::string>& args);

    Result<std::filesystem::path> resource_dir();
    Result<std::filesystem::path> app_data_dir();
    Result<std::filesystem::path> executable_path();

    // Runs the event loop until it ends; returns the exit status.
    int run(RunEventCallback callback);

    Runtime& runtime() { return *runtime_; }

    // Called by backends. The loop is ready: runs the startup hook once, then delivers Ready.
    // A failed startup hook is fatal.
    void loop_ready();
    void emit(const RunEvent& event);
    // Checks a page's call against the command table and hands it to the plug-in or the
    // command handler.
    void invoke(const Invocation& invocation, Reply reply);
    void menu_activated(std::string_view id);

  private:
    [[noreturn]] static void missing_state(const char* type);

    Context context_;
    std::vector<Plugin> plugins_;
    CommandHandler command_handler_;
    SetupHook setup_;
    WebData web_data_;
    RunEventCallback run_callback_;
    std::unique_ptr<Runtime> runtime_;
    std::optional<Menu> menu_;
    MenuHandler menu_handler_;
    bool setup_done_ = false;

    std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

class Builder {
  public:
    Builder& plugin(Plugin plugin);
    Builder& on_command(CommandHandler handler);
    Builder& on_setup(SetupHook hook);
    Builder& web_data(WebData where);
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
};

// The backend interface. Each backend provides make_runtime(); the one linked in is used.
class Runtime {
  public:
    virtual ~Runtime() = default;
    // Prepares the toolkit; called once by Builder::build. An error fails the build.
    virtual Result<> init(App& app) = 0;
    // Runs the loop: calls app.loop_ready() once it runs, delivers events, and returns the exit
    // status once the exit event has been delivered.
    virtual int run(App& app) = 0;
    virtual void request_exit(App& app, int code) = 0;

    // Called by App::create_window once the label is known to be new and not empty.
    virtual Result<WindowHandle> create_window(App& app, const WindowOptions& options) = 0;
    virtual WindowHandle find_window(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual Result<> install_menu(App& app, const Menu& menu) = 0;
    virtual void prepare_web_engine(App& app) = 0;

    virtual Result<std::filesystem::path> resource_dir() = 0;
    virtual Result<std::filesystem::path> app_data_dir(std::string_view identifier) = 0;
    virtual Result<std::filesystem::path> executable_path() = 0;
    virtual Result<> spawn_detached(const std::string& program,
                                    const std::vector<std::string>& args) = 0;
};

}  // namespace shellkit
