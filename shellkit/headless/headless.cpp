/*
 * Runs the backend interfaces without a window system: each HeadlessWindow keeps its state in
 * plain fields, appends the name of most calls to `calls`, and reports events and navigations to
 * its WindowHost. Flags in the runtime's `faults` make chosen operations fail before they change
 * anything. HeadlessRuntime runs posted tasks one at a time from a queue, so closes, dialog
 * answers and dismissals happen only when run() or drain() reaches them. Callbacks that outlive a
 * window hold a weak pointer to its `alive_` and do nothing once it expires. The runtime keeps raw
 * pointers to live windows for focus changes, and a window removes its own pointer through
 * forget() on destroy, detach or destruction.
 */
#include "shellkit/headless.hpp"

#include <poll.h>

#include <algorithm>

#include "shellkit/assets.hpp"
#include "shellkit/paths.hpp"
#include "shellkit/permissions.hpp"

namespace shellkit::headless {
namespace {

// Every faulted operation returns this error, e.g. "show failed (injected)".
std::unexpected<Error> injected(std::string_view operation) {
    return fail(std::string(operation) + " failed (injected)");
}

}  // namespace

HeadlessWindow::HeadlessWindow(HeadlessRuntime& runtime, WindowHost& host, WindowOptions options,
                               const Menu* menu)
    : menu(menu), runtime_(&runtime), host_(&host), options_(std::move(options)) {
    // An embedded page resolves under kAppOrigin, so path "index.html" becomes kAppOrigin +
    // "/index.html"; own_url_ starts out the same.
    if (auto* external = std::get_if<ExternalUrl>(&options_.content))
        url_ = external->url;
    else
        url_ = std::string(kAppOrigin) + "/" + std::get<EmbeddedPage>(options_.content).path;
    own_url_ = url_;
    size = {static_cast<std::uint32_t>(options_.inner_size.width),
            static_cast<std::uint32_t>(options_.inner_size.height)};
}

// runtime_ is null after destroy() or detach(), which have already called forget(); otherwise this
// keeps focus_only() from touching a freed window.
HeadlessWindow::~HeadlessWindow() {
    if (runtime_) runtime_->forget(this);
}

// Unlike load(), the first page is committed without asking the host's navigation policy.
void HeadlessWindow::open() {
    // A new window takes the focus, as under a window manager, and its page is committed at once.
    runtime_->focus_only(this);
    if (host_) host_->document_committed(url_);
}

Result<> HeadlessWindow::record(const char* operation) {
    calls.emplace_back(operation);
    return {};
}

Result<> HeadlessWindow::show() {
    // The call is recorded before the fault check, so a failed call still appears in `calls`.
    record("show");
    if (runtime_->faults.show) return injected("show");
    visible = true;
    return {};
}

Result<> HeadlessWindow::unminimize() {
    record("unminimize");
    if (runtime_->faults.unminimize) return injected("unminimize");
    minimized = false;
    return {};
}

Result<> HeadlessWindow::minimize() {
    record("minimize");
    // Minimizing drops this window's focus without passing it to another window.
    minimized = true;
    focused = false;
    return {};
}

Result<> HeadlessWindow::maximize_toggle() {
    record("toggle_maximize");
    maximized = !maximized;
    return {};
}

Result<> HeadlessWindow::focus() {
    record("focus");
    if (runtime_->faults.focus) return injected("focus");
    runtime_->focus_only(this);
    return {};
}

Result<bool> HeadlessWindow::has_focus() {
    record("is_focused");
    if (runtime_->faults.focus_query) return injected("focus query");
    return focused;
}

Result<> HeadlessWindow::request_close() {
    record("close");
    // The event carries the current physical size and scale.
    emit({WindowEvent::Kind::CloseRequested, size, scale});
    // As a toolkit does, the window goes once the loop gets to it.
    return runtime_->post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) destroy();
    });
}

void HeadlessWindow::destroy() {
    // A second call does nothing, so the host hears window_destroyed at most once.
    if (destroyed) return;
    destroyed = true;
    focused = false;
    // A handle may keep the window past the runtime; a destroyed window needs it no more.
    if (runtime_) runtime_->forget(this);
    runtime_ = nullptr;
    if (host_) host_->window_destroyed();
}

// Unlike destroy(), the host is not told; with host_ null, later events, messages and navigations
// go nowhere, and destroyed blocks a later destroy().
void HeadlessWindow::detach() {
    destroyed = true;
    host_ = nullptr;
    if (runtime_) runtime_->forget(this);
    runtime_ = nullptr;
}

Result<std::string> HeadlessWindow::title() {
    record("title");
    return options_.title;
}

Result<std::string> HeadlessWindow::url() {
    record("url");
    if (runtime_->faults.url) return injected("url");
    return url_;
}

Result<> HeadlessWindow::eval(std::string_view script) {
    record("eval");
    if (runtime_->faults.eval) return injected("eval");
    scripts.emplace_back(script);
    return {};
}

Result<> HeadlessWindow::eval_in_bridge(std::string_view script) {
    bridge_scripts.emplace_back(script);
    if (on_bridge_script) on_bridge_script(script);
    return {};
}

Result<> HeadlessWindow::load(const WindowContent& content) {
    record("load");
    std::string url;
    if (const auto* external = std::get_if<ExternalUrl>(&content))
        url = external->url;
    else
        url = std::string(kAppOrigin) + "/" + std::get<EmbeddedPage>(content).path;
    loads.push_back(url);
    // What the window is asked to show is its own page from now on.
    own_url_ = url;
    // As a real engine does, the load passes the navigation policy first.
    if (host_ && host_->navigation_requested(url, Navigation::InWindow, false)) {
        url_ = url;
        host_->document_committed(url_);
    }
    return {};
}

bool HeadlessWindow::navigate(std::string url, Navigation kind, bool by_user) {
    if (!host_ || !host_->navigation_requested(url, kind, by_user)) return false;
    // A new-window navigation is put to the host but never changes this window's address, so it
    // returns false even when allowed.
    if (kind == Navigation::NewWindow) return false;
    url_ = std::move(url);
    host_->document_committed(url_);
    return true;
}

void HeadlessWindow::start_download(std::string suggested_name) {
    if (!host_) return;
    // The host answers with a path, or nullopt for a cancelled download; the answer is kept only
    // while the window exists.
    host_->download_requested(
        std::move(suggested_name),
        [this, alive = std::weak_ptr<bool>(alive_)](std::optional<std::filesystem::path> where) {
            if (!alive.expired()) download_destinations.push_back(where);
        });
}

Result<> HeadlessWindow::reload() {
    record("reload");
    ++reloads;
    return {};
}

Result<> HeadlessWindow::set_zoom(double factor) {
    record("zoom");
    if (runtime_->faults.zoom) return injected("zoom");
    zoom = factor;
    return {};
}

Result<PhysicalSize> HeadlessWindow::inner_size() {
    record("inner_size");
    if (runtime_->faults.inner_size) return injected("inner size");
    return size;
}

Result<double> HeadlessWindow::scale_factor() {
    record("scale_factor");
    if (runtime_->faults.scale_factor) return injected("scale factor");
    return scale;
}

Result<> HeadlessWindow::edit(EditCommand command) {
    record("edit");
    edits.push_back(command);
    return {};
}

Result<WindowGeometry> HeadlessWindow::geometry() {
    record("geometry");
    if (runtime_->faults.geometry) return injected("geometry");
    // Width and height are logical: physical size divided by scale, truncated, so 1600x1200 at
    // scale 2 gives 800x600.
    return WindowGeometry{.x = x,
                          .y = y,
                          .width = static_cast<int>(size.width / scale),
                          .height = static_cast<int>(size.height / scale),
                          .frame_width = frame_width,
                          .frame_height = frame_height,
                          .maximized = maximized,
                          .minimized = minimized,
                          .fullscreen = fullscreen,
                          .decorated = decorated,
                          .visible = visible};
}

Result<> HeadlessWindow::set_geometry(const WindowGeometry& g) {
    record("set_geometry");
    if (runtime_->faults.geometry) return injected("geometry");
    placed.push_back(g);
    x = g.x;
    y = g.y;
    // Logical size goes back to physical: 800 at scale 1.5 gives 1200; an odd 801 at scale 2 reads
    // as 400 and comes back as 800. Minimized and the frame sizes are not taken from g.
    size = {static_cast<std::uint32_t>(g.width * scale),
            static_cast<std::uint32_t>(g.height * scale)};
    maximized = g.maximized;
    fullscreen = g.fullscreen;
    decorated = g.decorated;
    visible = g.visible;
    return {};
}

// Neither recorded nor subject to a fault.
Result<bool> HeadlessWindow::dark_theme() { return dark; }

void HeadlessWindow::set_menu(const Menu* installed) { menu = installed; }

bool HeadlessWindow::request_notifications() {
    // The decision compares the page shown now with the page the window was last asked to show.
    bool granted = may_notify(url_, own_url_);
    calls.push_back(granted ? "notifications granted" : "notifications denied");
    return granted;
}

// Results are dropped, so an injected unminimize or focus fault leaves the window as it was.
void HeadlessWindow::activate_notification() {
    // As the window system presents a window: out of the dock if minimized, then in front.
    if (minimized) (void)unminimize();
    (void)focus();
}

// Commits without the navigation policy and leaves own_url_ untouched.
void HeadlessWindow::set_url(std::string url) {
    url_ = std::move(url);
    if (host_) host_->document_committed(url_);
}

void HeadlessWindow::resize(PhysicalSize new_size) {
    size = new_size;
    emit({WindowEvent::Kind::Resized, size, scale});
}

void HeadlessWindow::change_scale(double factor, PhysicalSize new_size) {
    scale = factor;
    size = new_size;
    emit({WindowEvent::Kind::ScaleFactorChanged, size, scale});
}

void HeadlessWindow::emit(const WindowEvent& event) {
    if (host_) host_->window_event(event);
}

void HeadlessWindow::send_from_page(std::string_view message) {
    if (host_) host_->page_message(message);
}

// Searches submenus in order and reports the first non-separator entry whose label, with the
// product name filled in, matches; false when there is no menu or the window is destroyed.
bool HeadlessWindow::activate_menu_entry(std::string_view label) {
    if (!menu || destroyed) return false;
    const std::string& product = runtime_->host().context().identity.product_name;
    for (const Submenu& submenu : menu->submenus)
        for (const MenuEntry& entry : submenu.entries)
            if (!std::holds_alternative<Separator>(entry) && entry_label(entry, product) == label) {
                runtime_->host().menu_entry_activated(entry, options_.label);
                return true;
            }
    return false;
}

Result<> HeadlessRuntime::init(AppHost& host) {
    host_ = &host;
    if (faults.init) return injected("init");
    return {};
}

void HeadlessRuntime::run() {
    // quit_ is reset before loop_ready(), so tasks posted there run; quit() takes effect after the
    // current task, and the loop also stops once the queue is empty. File descriptor watches are
    // not polled here.
    quit_ = false;
    host_->loop_ready();
    while (!quit_ && run_next()) {
    }
}

bool HeadlessRuntime::run_next() {
    if (queue_.empty()) return false;
    // The task is taken off before it runs, so tasks it posts queue behind the rest.
    auto task = std::move(queue_.front());
    queue_.pop_front();
    task();
    return true;
}

void HeadlessRuntime::quit() { quit_ = true; }

Result<> HeadlessRuntime::watch_readable(int fd, std::function<bool()> on_readable) {
    fd_watches_.push_back({fd, std::move(on_readable)});
    return {};
}

// Each watch present at the start is checked once with a zero timeout; POLLHUP also counts, so a
// closed peer still wakes its callback. The return value counts callbacks run.
int HeadlessRuntime::poll_watches() {
    int ran = 0;
    // A callback may add watches; those wait for the next call.
    std::vector<std::size_t> ended;
    for (std::size_t i = 0, count = fd_watches_.size(); i < count; ++i) {
        pollfd entry{.fd = fd_watches_[i].fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, 0) != 1 || !(entry.revents & (POLLIN | POLLHUP))) continue;
        // A copy, because a callback that adds a watch may reallocate the vector under the
        // element.
        auto callback = fd_watches_[i].on_readable;
        if (!callback()) ended.push_back(i);
        ++ran;
    }
    // Erased from the back so earlier erasures do not shift the indices still to go.
    for (auto i = ended.rbegin(); i != ended.rend(); ++i)
        fd_watches_.erase(fd_watches_.begin() + static_cast<std::ptrdiff_t>(*i));
    return ran;
}

Result<> HeadlessRuntime::post(std::function<void()> task) {
    // Callers that drop this result, such as show_message, lose the task.
    if (faults.dead_loop) return fail("the event loop is no longer running");
    queue_.push_back(std::move(task));
    return {};
}

void HeadlessRuntime::drain() {
    // Unlike run(), ignores quit_ and runs until the queue is empty.
    while (run_next()) {
    }
}

Result<std::unique_ptr<NativeWindow>> HeadlessRuntime::create_window(const WindowOptions& options,
                                                                     WindowHost& host,
                                                                     const Menu* menu) {
    if (faults.create_window) return injected("window creation");
    // The runtime keeps only a raw pointer; the caller owns the window, whose destructor
    // unregisters it.
    auto window = std::make_unique<HeadlessWindow>(*this, host, options, menu);
    windows_.push_back(window.get());
    return std::unique_ptr<NativeWindow>(std::move(window));
}

Result<> HeadlessRuntime::set_session_cookie(const SessionCookie& cookie) {
    if (faults.cookie) return fail("setting the cookie failed (injected)");
    // Stores how many windows existed at that moment, which shows whether the cookie came before
    // or after them.
    session_cookies.push_back({cookie, windows_.size()});
    return {};
}

void HeadlessRuntime::prepare_web_engine() {
    // Every call is counted, but only the first records the window count.
    if (web_engine_preparations++ == 0) windows_when_web_engine_prepared = windows_.size();
}

void HeadlessRuntime::show_about(const std::string& name, const std::string& version,
                                 NativeWindow*) {
    abouts.push_back(name + " " + version);
}

Result<std::filesystem::path> HeadlessRuntime::resource_dir() {
    if (resource_dir_answer) return *resource_dir_answer;
    auto exe = SK_TRY(executable_path());
    return paths::resource_dir_for(exe);
}

Result<std::filesystem::path> HeadlessRuntime::app_data_dir(std::string_view identifier) {
    if (app_data_dir_answer) return *app_data_dir_answer;
    return paths::app_data_dir(identifier);
}

Result<std::filesystem::path> HeadlessRuntime::app_config_dir(std::string_view identifier) {
    if (app_config_dir_answer) return *app_config_dir_answer;
    return paths::app_config_dir(identifier);
}

namespace {
// Gives an empty label when there is no parent or the parent is not a HeadlessWindow.
std::string label_of(NativeWindow* parent) {
    auto* window = dynamic_cast<HeadlessWindow*>(parent);
    return window ? window->label() : "";
}
}  // namespace

// Dialogs answer from the loop, as a user's click would.
void HeadlessRuntime::show_message(const MessageRequest& request, NativeWindow* parent,
                                   std::function<void()> dismissed) {
    messages.push_back({request, label_of(parent)});
    (void)post(std::move(dismissed));
}

void HeadlessRuntime::show_file_dialog(const FileDialogRequest& request, NativeWindow* parent,
                                       std::function<void(FileDialogAnswer)> answered) {
    file_dialogs.push_back({request, label_of(parent)});
    // Queued answers are used first in, first out; with none left, a default-constructed answer is
    // delivered, again only when the loop runs.
    FileDialogAnswer answer;
    if (!file_dialog_answers.empty()) {
        answer = std::move(file_dialog_answers.front());
        file_dialog_answers.pop_front();
    }
    (void)post([answered = std::move(answered), answer = std::move(answer)] { answered(answer); });
}

Result<std::vector<Monitor>> HeadlessRuntime::monitors() {
    if (faults.monitors) return injected("monitor list");
    return attached;
}

Result<std::filesystem::path> HeadlessRuntime::executable_path() {
    if (executable_answer) return *executable_answer;
    return paths::executable();
}

Result<> HeadlessRuntime::spawn_detached(const std::string& program,
                                         const std::vector<std::string>& args) {
    if (faults.spawn) return injected("spawn");
    spawned.push_back({program, args});
    return {};
}

void HeadlessRuntime::focus_only(const HeadlessWindow* focused) {
    // Leaves exactly the given window focused; a pointer not in the list, or null, unfocuses all.
    for (HeadlessWindow* window : windows_) window->focused = window == focused;
}

void HeadlessRuntime::forget(const HeadlessWindow* window) { std::erase(windows_, window); }

// The reference dynamic_cast throws std::bad_cast when the app runs another runtime.
HeadlessRuntime& runtime(App& app) { return dynamic_cast<HeadlessRuntime&>(runtime_of(app)); }

HeadlessWindow& window(const WindowHandle& handle) {
    return dynamic_cast<HeadlessWindow&>(handle->native());
}

}  // namespace shellkit::headless

namespace shellkit {
std::unique_ptr<Runtime> make_runtime() { return std::make_unique<headless::HeadlessRuntime>(); }
}  // namespace shellkit
