/*
 * Runs an application around a backend Runtime: App owns the windows, plug-ins, menu and handlers,
 * and it forwards platform work such as windows, dialogs, cookies, processes and paths to the
 * runtime. Builder gathers plug-ins and hooks, then build_on constructs the App and initialises
 * the runtime with it. run drives the loop into Running and then Ended. loop_ready runs the setup
 * hook once, and the stopping paths shown all go through exit, which notifies plug-ins and the run
 * callback once. invoke checks each page call against the command table and routes it to the
 * application, a plug-in or core.
 */
#include "shellkit/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "builtin_items.hpp"
#include "core_commands.hpp"
#include "shellkit/bridge.hpp"
#include "shellkit/permissions.hpp"
#include "shellkit/platform/system.hpp"
#include "shellkit/quit_signals.hpp"

namespace shellkit {

App::App(Context context, std::vector<Plugin> plugins, CommandHandler command_handler,
         SetupHook setup, WebData web_data, std::unique_ptr<Runtime> runtime, Inspector inspector,
         std::filesystem::path web_data_dir)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      command_handler_(std::move(command_handler)),
      setup_(std::move(setup)),
      web_data_(web_data),
      inspector_(inspector),
      web_data_dir_(std::move(web_data_dir)),
      runtime_(std::move(runtime)) {
    // The page script is built once here from the context and plug-ins, and only when the global
    // script API is enabled.
    if (context_.global_script_api) page_script_ = shellkit::page_script(context_, plugins_);
}

App::~App() {
    // Windows still open go without events; the backend goes after them.
    auto windows = std::move(windows_);
    // Each window is detached before the handles are dropped and before runtime_ is reset, so no
    // window is torn down after its backend.
    for (const auto& window : windows) window->detach();
    windows.clear();
    runtime_.reset();
}

Runtime& runtime_of(App& app) { return *app.runtime_; }

// Turns a command's Result into a reply: a value is sent as it is, and an error as its text.
void settle(const Reply& reply, Result<nlohmann::json> outcome) {
    if (outcome)
        reply(std::move(*outcome));
    else
        reply(std::unexpected(std::move(outcome.error().text)));
}

// A result without a value replies with JSON null, so the page still receives a value on success.
void settle(const Reply& reply, const Result<>& outcome) {
    if (outcome)
        reply(nlohmann::json(nullptr));
    else
        reply(std::unexpected(outcome.error().text));
}

bool App::has_plugin(std::string_view name) const {
    return std::ranges::any_of(plugins_, [&](const Plugin& plugin) { return plugin.name == name; });
}

// Reports the type of the missing state and aborts; it never returns.
void App::missing_state(const char* type) {
    std::fprintf(stderr, "state of type %s was used before it was managed\n", type);
    std::abort();
}

Result<WindowHandle> App::create_window(const WindowOptions& options) {
    if (options.label.empty()) return fail("a window needs a label");
    // Labels must be non-empty and unique among open windows, because window() finds windows by
    // label.
    if (window(options.label))
        return fail("a window labelled `" + options.label + "` already exists");
    WindowHandle window(new Window(*this, options));
    // If the runtime cannot create the native window, the error is returned and the window is
    // never added to windows_.
    window->native_ = SK_TRY(runtime_->create_window(options, window->host(), menu()));
    windows_.push_back(window);
    // Plug-ins see the window after it is listed but before its native window is opened.
    for (const Plugin& plugin : plugins_)
        if (plugin.window_created) plugin.window_created(*this, *window);
    window->native_->open();
    return window;
}

WindowHandle App::window(std::string_view label) const {
    auto found = std::ranges::find(windows_, label, &Window::label);
    // Null when no open window has this label.
    return found == windows_.end() ? nullptr : *found;
}

std::vector<std::string> App::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& window : windows_) labels.push_back(window->label());
    return labels;
}

void App::forget(const Window& window) {
    // Windows are matched by address, not by label.
    std::erase_if(windows_, [&](const WindowHandle& open) { return open.get() == &window; });
}

void App::window_gone() {
    // Closing the last window ends the application through the exit path.
    if (windows_.empty() && loop_ == Loop::Running) exit(0);
}

Result<> App::set_menu(Menu menu, MenuHandler handler) {
    // Accelerators are checked first; if any is rejected, the current menu and handler stay in
    // place.
    SK_TRY_VOID(check_accelerators(menu));
    menu_ = std::move(menu);
    menu_handler_ = std::move(handler);
    // The new menu is applied to every open window.
    for (const auto& window : windows_) window->native().set_menu(&*menu_);
    return {};
}

void App::exit(int code) {
    // Only the first request counts: later exit codes are ignored, and the plug-in hooks and the
    // ExitRequested event fire once.
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    for (const Plugin& plugin : plugins_)
        if (plugin.exiting) plugin.exiting(*this);
    emit(RunEvent{.kind = RunEvent::Kind::ExitRequested, .exit_code = code});
    // Before the loop runs there is nothing to quit; run then sees exit_requested_ and skips the
    // loop entirely.
    if (loop_ == Loop::Running) runtime_->quit();
}

Result<> App::post(std::function<void()> task) {
    // Once the loop has ended, tasks are refused instead of being handed to the runtime.
    if (loop_ == Loop::Ended) return fail("the event loop has ended");
    return runtime_->post(std::move(task));
}

void App::prepare_web_engine() { runtime_->prepare_web_engine(); }

Result<> App::set_session_cookie(const SessionCookie& cookie) {
    if (cookie.host.empty() || cookie.name.empty())
        return fail("a session cookie needs a host and a name");
    return runtime_->set_session_cookie(cookie);
}

Result<> App::spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    return runtime_->spawn_detached(program, args);
}

void App::show_message(const MessageRequest& request, Window* parent,
                       std::function<void()> dismissed) {
    runtime_->show_message(request, parent ? parent->open_native() : nullptr, std::move(dismissed));
}

void App::show_file_dialog(const FileDialogRequest& request, Window* parent,
                           std::function<void(FileDialogAnswer)> answered) {
    runtime_->show_file_dialog(request, parent ? parent->open_native() : nullptr,
                               std::move(answered));
}

Result<std::vector<Monitor>> App::monitors() { return runtime_->monitors(); }

Result<std::filesystem::path> App::app_config_dir() {
    return runtime_->app_config_dir(context_.identity.identifier);
}

Result<std::filesystem::path> App::resource_dir() { return runtime_->resource_dir(); }
Result<std::filesystem::path> App::app_data_dir() {
    return runtime_->app_data_dir(context_.identity.identifier);
}
Result<std::filesystem::path> App::executable_path() { return runtime_->executable_path(); }

void App::retire_loopback_port(std::uint16_t port) {
    // Port 0 and ports already listed are ignored, so each port appears at most once.
    if (port != 0 && std::ranges::find(retired_ports_, port) == retired_ports_.end())
        retired_ports_.push_back(port);
}

namespace {

bool is_loopback_host(std::string_view host) {
    // Hosts are compared as written, so an IPv6 loopback must be in brackets and other loopback
    // addresses do not count.
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Where a page that the shell does not show may still be wanted by the user: the system's
// opener shows it in the user's own browser or mail program.
bool belongs_outside(std::string_view url) {
    auto origin = url_origin(url);
    if (origin) return origin->scheme == "http" || origin->scheme == "https";
    // Without an origin, only mailto links with something after the scheme go out; "mailto:"
    // alone, at 7 characters, does not.
    return url.size() > 7 && (url.starts_with("mailto:") || url.starts_with("MAILTO:"));
}

}  // namespace

bool App::retired(std::string_view url) const {
    auto origin = url_origin(url);
    if (!origin || !is_loopback_host(origin->host)) return false;
    int port =
        origin->port.empty() ? (origin->scheme == "https" ? 443 : 80) : std::stoi(origin->port);
    return std::ranges::find(retired_ports_, port) != retired_ports_.end();
}

bool App::shows_in_window(std::string_view url) const {
    if (is_local_page(url)) return true;
    // An empty document is what a window holds before its first page.
    if (url == "about:blank") return true;
    auto origin = url_origin(url);
    // Only plain http on a loopback host qualifies, so https loopback pages and all remote pages
    // are not shown in a window.
    if (!origin || origin->scheme != "http" || !is_loopback_host(origin->host)) return false;
    // A port whose service has gone may be taken by any program: it is never loaded again.
    return !retired(url);
}

bool App::decide_navigation(std::string_view url, Navigation kind, bool by_user) {
    if (kind == Navigation::InWindow && shows_in_window(url)) return true;
    // A new window is never a shell window; a page the shell does not show goes to the system's
    // opener when the user asked for it (a link, a form, a window the page opens), and nowhere
    // when a page or frame went there by itself.
    if ((kind == Navigation::NewWindow || by_user) && belongs_outside(url) && !retired(url))
        (void)runtime_->spawn_detached(std::string(platform::system_opener()), {std::string(url)});
    return false;
}

Result<> App::watch_readable(int fd, std::function<bool()> on_readable) {
    // Negative descriptors are refused before they reach the runtime.
    if (fd < 0) return fail("cannot watch an invalid file descriptor");
    return runtime_->watch_readable(fd, std::move(on_readable));
}

int App::run(RunEventCallback callback) {
    run_callback_ = std::move(callback);
    // Asked to end before the loop ran: the exit path, without the startup hook.
    if (quit_signals::received()) exit(0);
    if (!exit_requested_) {
        loop_ = Loop::Running;
        // Blocks until the loop stops, normally through runtime_->quit called from exit.
        runtime_->run();
        // A loop that ran out of work ends through the exit path all the same.
        if (!exit_requested_) exit(0);
    }
    // By here exit has run, so exit_code_ holds the first requested code, and from now on post
    // fails.
    loop_ = Loop::Ended;
    emit(RunEvent{.kind = RunEvent::Kind::Exit, .exit_code = exit_code_});
    quit_signals::settle();
    return exit_code_;
}

void App::loop_ready() {
    // The setup hook runs at most once, however often the runtime reports readiness.
    if (setup_done_) return;
    setup_done_ = true;
    if (setup_) {
        if (auto result = setup_(*this); !result) {
            std::fprintf(stderr, "%s failed to start: %s\n", context_.identity.product_name.c_str(),
                         result.error().text.c_str());
            // A failed setup ends the application with code 1 and no Ready event.
            exit(1);
            return;
        }
    }
    emit(RunEvent{.kind = RunEvent::Kind::Ready});
}

void App::quit_requested() { exit(0); }

void App::emit(const RunEvent& event) {
    if (run_callback_) run_callback_(*this, event);
}

void App::invoke(const Invocation& invocation, Reply reply) {
    if (auto allowed = check_command(context_.commands, invocation.command, invocation.caller);
        !allowed)
        return settle(reply, allowed);
    // The command is routed by who declares it in the command table: the application's own go to
    // its handler, a facility's to its plug-in, the framework's to core.
    const std::string& command = invocation.command;
    // This lookup is not checked: it relies on check_command accepting only commands that are in
    // the table with at least one grant, and the first grant's part decides the route.
    const std::string& part = context_.commands.find(command)->second.front().part;
    if (part.empty()) {
        // An empty part marks an application command; without a handler, the page gets a not-found
        // error.
        if (!command_handler_) return reply(std::unexpected("command " + command + " not found"));
        return command_handler_(*this, invocation, std::move(reply));
    }
    for (const Plugin& plugin : plugins_)
        if (plugin.name == part && plugin.handler)
            return plugin.handler(*this, invocation, std::move(reply));
    // run_core_command reports whether it took the call; if it did not, the command is
    // unsupported.
    if (run_core_command(*this, invocation, reply)) return;
    reply(std::unexpected(command + " is not supported"));
}

WindowHandle App::focused_or(std::string_view label) const {
    // The first window that reports focus wins, and a window whose focus cannot be read counts as
    // unfocused. The labelled window, possibly null, is the fallback.
    for (const auto& window : windows_)
        if (window->is_focused().value_or(false)) return window;
    return window(label);
}

void App::menu_entry_activated(const MenuEntry& entry, std::string_view window_label) {
    // Application items go to the menu handler with their id, built-in items run on the window
    // chosen by focused_or, and any other entry kind does nothing.
    if (const auto* own = std::get_if<MenuItem>(&entry)) {
        if (menu_handler_) menu_handler_(*this, own->id);
    } else if (const auto* predefined = std::get_if<PredefinedItem>(&entry)) {
        run_builtin_item(*this, *predefined, focused_or(window_label));
    }
}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::on_setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::web_data(WebData where) {
    web_data_ = where;
    return *this;
}

Builder& Builder::web_data_dir(std::filesystem::path dir) {
    // Whichever of web_data and web_data_dir is called last decides the storage mode.
    web_data_ = WebData::Persistent;
    web_data_dir_ = std::move(dir);
    return *this;
}

Builder& Builder::inspector(Inspector offered) {
    inspector_ = offered;
    return *this;
}

Result<std::unique_ptr<App>> Builder::build_on(Context context, std::unique_ptr<Runtime> runtime) {
    // Plug-in names must be unique, because invoke and has_plugin find plug-ins by name; each pair
    // is compared once.
    for (std::size_t i = 0; i < plugins_.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (plugins_[i].name == plugins_[j].name)
                return fail("plug-in " + plugins_[i].name + " is registered twice");
    auto app = std::make_unique<App>(std::move(context), std::move(plugins_),
                                     std::move(command_handler_), std::move(setup_), web_data_,
                                     std::move(runtime), inspector_, std::move(web_data_dir_));
    // The runtime is initialised with the finished App; if that fails, the App is destroyed and
    // the error is returned.
    SK_TRY_VOID(app->runtime_->init(*app));
    return app;
}

}  // namespace shellkit
