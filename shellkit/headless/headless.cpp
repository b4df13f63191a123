#include "shellkit/headless.hpp"

#include <algorithm>

#include "shellkit/paths.hpp"

namespace shellkit::headless {
namespace {

std::unexpected<Error> injected(std::string_view operation) {
    return fail(std::string(operation) + " failed (injected)");
}

}  // namespace

HeadlessWindow::HeadlessWindow(HeadlessRuntime& runtime, App& app, WindowOptions options)
    : runtime_(runtime), app_(app), options_(std::move(options)) {
    if (auto* external = std::get_if<ExternalUrl>(&options_.content))
        url_ = external->url;
    else
        url_ = "shellkit://localhost/" + std::get<EmbeddedPage>(options_.content).path;
    size = {static_cast<std::uint32_t>(options_.inner_size.width),
            static_cast<std::uint32_t>(options_.inner_size.height)};
}

Result<> HeadlessWindow::alive(const char* operation) {
    calls.emplace_back(operation);
    if (destroyed) return fail("window `" + options_.label + "` is closed");
    return {};
}

Result<> HeadlessWindow::show() {
    SK_TRY_VOID(alive("show"));
    if (runtime_.faults.show) return injected("show");
    visible = true;
    ++show_calls;
    return {};
}

Result<> HeadlessWindow::unminimize() {
    SK_TRY_VOID(alive("unminimize"));
    if (runtime_.faults.unminimize) return injected("unminimize");
    minimized = false;
    return {};
}

Result<> HeadlessWindow::minimize() {
    SK_TRY_VOID(alive("minimize"));
    if (options_.minimizable == Minimizable::No) return {};
    minimized = true;
    focused = false;
    return {};
}

Result<> HeadlessWindow::toggle_maximize() {
    SK_TRY_VOID(alive("toggle_maximize"));
    if (options_.maximizable == Maximizable::Yes) maximized = !maximized;
    return {};
}

Result<> HeadlessWindow::set_focus() {
    SK_TRY_VOID(alive("focus"));
    if (runtime_.faults.focus) return injected("focus");
    runtime_.focus_only(this);
    return {};
}

Result<bool> HeadlessWindow::is_focused() {
    SK_TRY_VOID(alive("is_focused"));
    if (runtime_.faults.focus_query) return injected("focus query");
    return focused;
}

Result<> HeadlessWindow::close() {
    SK_TRY_VOID(alive("close"));
    emit({WindowEvent::Kind::CloseRequested, size, scale});
    return destroy();
}

Result<> HeadlessWindow::destroy() {
    SK_TRY_VOID(alive("destroy"));
    return runtime_.post([this, keep = runtime_.find_window(options_.label)] {
        if (!destroyed) destroy_now();
    });
}

Result<std::string> HeadlessWindow::title() {
    SK_TRY_VOID(alive("title"));
    return options_.title;
}

Result<std::string> HeadlessWindow::url() {
    SK_TRY_VOID(alive("url"));
    if (runtime_.faults.url) return injected("url");
    return url_;
}

Result<> HeadlessWindow::eval(std::string_view script) {
    SK_TRY_VOID(alive("eval"));
    if (runtime_.faults.eval) return injected("eval");
    scripts.emplace_back(script);
    return {};
}

Result<> HeadlessWindow::reload() {
    SK_TRY_VOID(alive("reload"));
    ++reloads;
    return {};
}

Result<> HeadlessWindow::set_zoom(double factor) {
    SK_TRY_VOID(alive("zoom"));
    if (runtime_.faults.zoom) return injected("zoom");
    zoom = factor;
    return {};
}

Result<PhysicalSize> HeadlessWindow::inner_size() {
    SK_TRY_VOID(alive("inner_size"));
    if (runtime_.faults.inner_size) return injected("inner size");
    return size;
}

Result<double> HeadlessWindow::scale_factor() {
    SK_TRY_VOID(alive("scale_factor"));
    if (runtime_.faults.scale_factor) return injected("scale factor");
    return scale;
}

void HeadlessWindow::on_event(WindowEventHandler handler) {
    handlers_.push_back(std::move(handler));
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
    for (auto& handler : handlers_) handler(event);
    app_.emit(RunEvent{
        .kind = RunEvent::Kind::Window, .window_label = options_.label, .window_event = event});
}

void HeadlessWindow::destroy_now() {
    destroyed = true;
    focused = false;
    emit({WindowEvent::Kind::Destroyed, size, scale});
    runtime_.forget(options_.label);
}

Result<> HeadlessRuntime::init(App&) {
    if (faults.init) return injected("init");
    return {};
}

int HeadlessRuntime::run(App& app) {
    app.loop_ready();
    while (!exit_requested && !queue_.empty()) drain();
    if (!exit_requested) request_exit(app, 0);
    app.emit(RunEvent{.kind = RunEvent::Kind::Exit, .exit_code = exit_code});
    event_log.emplace_back("exit");
    return exit_code;
}

void HeadlessRuntime::request_exit(App& app, int code) {
    if (exit_requested) return;
    exit_requested = true;
    exit_code = code;
    event_log.emplace_back("exit-requested");
    app.emit(RunEvent{.kind = RunEvent::Kind::ExitRequested, .exit_code = code});
}

Result<WindowHandle> HeadlessRuntime::create_window(App& app, const WindowOptions& options) {
    if (faults.create_window) return injected("window creation");
    auto window = std::make_shared<HeadlessWindow>(*this, app, options);
    windows_.push_back(window);
    focus_only(window.get());
    return WindowHandle(window);
}

WindowHandle HeadlessRuntime::find_window(std::string_view label) {
    for (auto& window : windows_)
        if (window->label() == label) return window;
    return nullptr;
}

std::vector<std::string> HeadlessRuntime::window_labels() {
    std::vector<std::string> labels;
    for (auto& window : windows_) labels.push_back(window->label());
    return labels;
}

Result<> HeadlessRuntime::install_menu(App&, const Menu&) {
    if (faults.install_menu) return injected("menu installation");
    ++menus_installed;
    return {};
}

void HeadlessRuntime::prepare_web_engine(App&) {
    if (web_engine_preparations++ == 0) windows_when_web_engine_prepared = windows_.size();
    event_log.emplace_back("prepare-web-engine");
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

Result<> HeadlessRuntime::post(std::function<void()> task) {
    if (faults.dead_loop || exit_requested) return fail("the event loop is no longer running");
    queue_.push_back(std::move(task));
    return {};
}

void HeadlessRuntime::drain() {
    while (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        task();
    }
}

void HeadlessRuntime::forget(const std::string& label) {
    std::erase_if(windows_, [&](const auto& window) { return window->label() == label; });
}

void HeadlessRuntime::focus_only(const HeadlessWindow* focused) {
    for (auto& window : windows_) window->focused = window.get() == focused;
}

HeadlessRuntime& runtime(App& app) { return dynamic_cast<HeadlessRuntime&>(app.runtime()); }

HeadlessWindow& window(const WindowHandle& handle) {
    return dynamic_cast<HeadlessWindow&>(*handle);
}

}  // namespace shellkit::headless

namespace shellkit {
std::unique_ptr<Runtime> make_runtime() { return std::make_unique<headless::HeadlessRuntime>(); }
}  // namespace shellkit
