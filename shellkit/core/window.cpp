/*
 * Implements the core window. Its Host receives what the backend reports and forwards events,
 * destruction, document changes, page messages, and navigation and download requests into the
 * Window. Each public operation checks that the window is still open, then calls the native
 * window. Events go to the window's own handlers and then to the application. Page messages become
 * invocations whose caller is built from this window's label and current document URL; answers are
 * dropped once the window closes or another document is committed.
 */
#include <algorithm>
#include <cmath>

#include "shellkit/app.hpp"
#include "shellkit/assets.hpp"
#include "shellkit/bridge.hpp"

namespace shellkit {

long long overlap(const ScreenRect& a, const ScreenRect& b) {
    // Intersection area in long long; rectangles that only touch or do not meet give 0, while
    // {0,0,100,100} and {50,50,100,100} give 50 × 50 = 2500.
    long long width = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    long long height = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

// What the backend's window reports, handed to the core window that owns it.
class Window::Host final : public WindowHost {
  public:
    explicit Host(Window& window) : window_(window) {}

    void window_event(const WindowEvent& event) override { window_.deliver(event); }
    void window_destroyed() override { window_.destroyed(); }
    void document_committed(std::string url) override {
        // Each committed document gets a new number, and replies carry the number of the document
        // that sent the call, so they are dropped once it differs. URL changes within a document,
        // below, keep the number.
        ++window_.document_;
        window_.document_url_ = std::move(url);
    }
    void document_url_changed(std::string url) override { window_.document_url_ = std::move(url); }
    void page_message(std::string_view text) override { window_.handle_page_message(text); }
    bool navigation_requested(std::string_view url, Navigation kind, bool by_user) override {
        // A closed or detached window allows no navigation.
        if (!window_.open_ || !window_.app_) return false;
        return window_.app_->decide_navigation(url, kind, by_user);
    }
    void download_requested(
        std::string suggested_name,
        std::function<void(std::optional<std::filesystem::path>)> destination) override {
        if (!window_.open_ || !window_.app_) return destination(std::nullopt);
        FileDialogRequest request{.kind = FileDialogRequest::Kind::Save,
                                  .title = "Save Download",
                                  .suggested_name = std::move(suggested_name)};
        window_.app_->show_file_dialog(
            request, &window_, [destination = std::move(destination)](FileDialogAnswer answer) {
                // A cancelled or empty answer gives the download no destination; otherwise the
                // first chosen path is used.
                if (answer && !answer->empty())
                    destination(answer->front());
                else
                    destination(std::nullopt);
            });
    }

  private:
    Window& window_;
};

// The Host keeps a reference to this window and is owned by it, so it lives no longer than the
// window.
Window::Window(App& app, WindowOptions options)
    : app_(&app), options_(std::move(options)), host_(std::make_unique<Host>(*this)) {}

Window::~Window() = default;

WindowHost& Window::host() { return *host_; }

Result<> Window::alive() const {
    if (!open_) return fail("window `" + options_.label + "` is closed");
    return {};
}

Result<> Window::loop_running(std::string_view operation) const {
    if (!app_ || !app_->loop_running())
        return fail("window `" + options_.label + "` cannot be " + std::string(operation) +
                    ": the event loop has ended");
    return {};
}

Result<> Window::show() {
    SK_TRY_VOID(alive());
    return native_->show();
}

Result<> Window::unminimize() {
    SK_TRY_VOID(alive());
    return native_->unminimize();
}

Result<> Window::minimize() {
    SK_TRY_VOID(alive());
    // A window that cannot be minimised reports success without acting; toggle_maximize does the
    // same for maximising.
    if (options_.minimizable == Minimizable::No) return {};
    return native_->minimize();
}

Result<> Window::toggle_maximize() {
    SK_TRY_VOID(alive());
    if (options_.maximizable == Maximizable::No) return {};
    return native_->maximize_toggle();
}

Result<> Window::set_focus() {
    SK_TRY_VOID(alive());
    return native_->focus();
}

Result<bool> Window::is_focused() {
    SK_TRY_VOID(alive());
    return native_->has_focus();
}

Result<> Window::close() {
    SK_TRY_VOID(alive());
    // Closing and destroying also need the application's loop, and once it has ended they fail
    // with a message naming the operation.
    SK_TRY_VOID(loop_running("closed"));
    return native_->request_close();
}

Result<> Window::destroy() {
    SK_TRY_VOID(alive());
    SK_TRY_VOID(loop_running("destroyed"));
    std::weak_ptr<Window> weak = weak_from_this();
    // Destruction runs later on the loop; the weak pointer and the open_ check make it a no-op if
    // the window was freed or destroyed before then.
    return app_->post([weak] {
        if (auto self = weak.lock(); self && self->open_) self->native_->destroy();
    });
}

Result<std::string> Window::title() {
    SK_TRY_VOID(alive());
    return native_->title();
}

Result<std::string> Window::url() {
    SK_TRY_VOID(alive());
    return native_->url();
}

Result<> Window::eval(std::string_view script) {
    SK_TRY_VOID(alive());
    return native_->eval(script);
}

Result<> Window::reload() {
    SK_TRY_VOID(alive());
    return native_->reload();
}

Result<> Window::load(const WindowContent& content) {
    SK_TRY_VOID(alive());
    return native_->load(content);
}

Result<> Window::set_zoom(double factor) {
    SK_TRY_VOID(alive());
    // NaN, infinities, zero and negative factors are refused.
    if (!std::isfinite(factor) || factor <= 0) return fail("a zoom factor must be positive");
    return native_->set_zoom(factor);
}

Result<PhysicalSize> Window::inner_size() {
    SK_TRY_VOID(alive());
    return native_->inner_size();
}

Result<double> Window::scale_factor() {
    SK_TRY_VOID(alive());
    return native_->scale_factor();
}

Result<WindowGeometry> Window::geometry() {
    SK_TRY_VOID(alive());
    return native_->geometry();
}

Result<> Window::set_geometry(const WindowGeometry& geometry) {
    SK_TRY_VOID(alive());
    return native_->set_geometry(geometry);
}

Result<bool> Window::dark_theme() {
    SK_TRY_VOID(alive());
    return native_->dark_theme();
}

Result<> Window::emit_to_page(std::string_view event, const nlohmann::json& payload) {
    SK_TRY_VOID(alive());
    return native_->eval_in_bridge(event_script(event, payload));
}

void Window::on_event(WindowEventHandler handler) { handlers_.push_back(std::move(handler)); }

void Window::deliver(const WindowEvent& event) {
    // A handler may add handlers or close the window; work on a copy.
    auto handlers = handlers_;
    for (const auto& handler : handlers) handler(event);
    // After detach, when app_ is null, only the window's own handlers see events.
    if (app_)
        app_->emit(RunEvent{
            .kind = RunEvent::Kind::Window, .window_label = options_.label, .window_event = event});
}

void Window::destroyed() {
    // A second notice of destruction is ignored.
    if (!open_) return;
    // The application drops its handle below; this one keeps the window until we return.
    auto keep = shared_from_this();
    open_ = false;
    // Handlers of Destroyed already see the application without this window.
    if (app_) app_->forget(*this);
    WindowEvent event{};
    event.kind = WindowEvent::Kind::Destroyed;
    deliver(event);
    // The application is told last, after every Destroyed handler has run.
    if (app_) app_->window_gone();
}

void Window::detach() {
    if (open_ && native_) native_->detach();
    open_ = false;
    // With app_ cleared, later page messages, navigation and downloads are refused, and events
    // reach only the window's own handlers.
    app_ = nullptr;
}

void Window::handle_page_message(std::string_view text) {
    if (!open_ || !app_) return;
    auto call = parse_page_call(text);
    // A message without an id cannot be answered and is dropped; a failed parse that has an id is
    // answered with its reason below.
    if (!call && call.error().id.empty()) return;
    std::weak_ptr<Window> weak = weak_from_this();
    std::string id = call ? call->id : call.error().id;
    // The reply uses the App pointer taken now, not app_, which detach may clear later.
    App* app = app_;
    auto reply = [app, weak, id,
                  document = document_](std::expected<nlohmann::json, std::string> result) {
        // An answer on the loop's thread reaches the page at once, before anything the command
        // posted (a window it closes); one from another thread goes through the loop. Either is
        // dropped once its window or document is gone.
        auto deliver = [weak, id, document, result = std::move(result)] {
            auto self = weak.lock();
            if (!self || !self->open_ || self->document_ != document) return;
            (void)self->native_->eval_in_bridge(reply_script(id, result));
        };
        if (app->on_loop_thread())
            deliver();
        else
            (void)app->post(std::move(deliver));
    };
    if (!call) return reply(std::unexpected(call.error().reason));
    // Who calls is decided here, from this window and its document, never from the message.
    Invocation invocation{
        .command = call->command,
        .args = std::move(call->args),
        .caller = {.window_label = options_.label,
                   .webview_label = options_.label,
                   .page_url = document_url_,
                   .local = is_local_page(document_url_)},
    };
    // The reply may run after this returns and on any thread; it keeps only a weak window pointer,
    // the id and the document number.
    app_->invoke(invocation, std::move(reply));
}

}  // namespace shellkit
