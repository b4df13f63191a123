#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shellkit/result.hpp"

namespace shellkit {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// A rectangle on the screen in logical pixels: the desktop's coordinates, before any scale factor.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The area two rectangles share, in square logical pixels; 0 when they do not meet.
long long overlap(const ScreenRect& a, const ScreenRect& b);

// Where a window is and in what state, in logical pixels. The position is the frame's top-left
// corner; the inner size is the webview's, without the frame or a menu bar.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // The frame around the content (title bar, borders, menu bar) in both directions.
    int frame_width = 0;
    int frame_height = 0;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool visible = true;
    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// A display attached now, in logical pixels. The work area leaves out panels and docks.
struct Monitor {
    std::string name;
    ScreenRect area;
    ScreenRect work_area;
    double scale_factor = 1.0;
    bool primary = false;
};

// What a window's webview shows: a page from the network, or one of the embedded pages
// ("startup-error.html", resolved against the application's own origin).
struct ExternalUrl {
    std::string url;
};
struct EmbeddedPage {
    std::string path;
};
using WindowContent = std::variant<ExternalUrl, EmbeddedPage>;

// A cookie the shell gives its own pages: for one host (any port of it), path "/", HttpOnly,
// SameSite=Strict, in memory only and gone when the application ends.
struct SessionCookie {
    std::string host;
    std::string name;
    std::string value;
};

// Where a page wants to go: this window, or a new one.
enum class Navigation { InWindow, NewWindow };

enum class Minimizable { No, Yes };
enum class Maximizable { No, Yes };

struct WindowOptions {
    std::string label;
    WindowContent content;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    Minimizable minimizable = Minimizable::Yes;
    Maximizable maximizable = Maximizable::Yes;
};

struct WindowEvent {
    enum class Kind {
        Resized,
        ScaleFactorChanged,
        Moved,
        Focused,
        Unfocused,
        CloseRequested,
        Destroyed
    };
    Kind kind;
    // Resized and ScaleFactorChanged: the physical inner size after the change.
    PhysicalSize size;
    // ScaleFactorChanged: the new factor.
    double scale_factor = 1.0;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

class App;
class NativeWindow;
class WindowHost;

// Where the webviews keep their storage, cookies and caches: with the application's data (or
// where Builder::web_data_dir() says), or in memory only, so that a run leaves nothing of the web
// engine behind. In memory only, the engine treats pages as in private browsing: none of them
// may show desktop notifications.
enum class WebData { Persistent, InMemory };

// Whether the webviews offer the web engine's inspector (context menu, Inspect) to people who
// work on the pages. Off, their context menus keep only what a user of the pages needs.
enum class Inspector { Off, On };

// A window with one webview. Handles are shared; the application keeps a window alive while it
// is open, and operations on a handle whose window has been destroyed fail.
class Window final : public std::enable_shared_from_this<Window> {
  public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return options_.label; }
    const WindowOptions& options() const { return options_; }
    bool is_open() const { return open_; }
    // Counts the documents committed in the webview; a new page gets a new number.
    std::uint64_t document() const { return document_; }

    Result<> show();
    Result<> unminimize();
    // A window that may not be minimised or maximised ignores the request.
    Result<> minimize();
    Result<> toggle_maximize();
    Result<> set_focus();
    Result<bool> is_focused();
    // Raises a close request, as the window's close button does.
    Result<> close();
    // A forced close without close request, posted to the event loop.
    Result<> destroy();

    Result<std::string> title();
    Result<std::string> url();
    // Evaluates a script in the page without waiting for its result.
    Result<> eval(std::string_view script);
    Result<> reload();
    // Loads other content in place of the current page (under the same navigation policy).
    Result<> load(const WindowContent& content);
    Result<> set_zoom(double factor);
    Result<PhysicalSize> inner_size();
    Result<double> scale_factor();
    Result<WindowGeometry> geometry();
    Result<> set_geometry(const WindowGeometry& geometry);
    Result<bool> dark_theme();
    // Delivers an event to the page's __SHELLKIT__.event listeners.
    Result<> emit_to_page(std::string_view event, const nlohmann::json& payload);

    void on_event(WindowEventHandler handler);

    // The backend's window, for the backend's own test helpers.
    NativeWindow& native() { return *native_; }
    // The backend's window while it is open (a parent for dialogs), else nullptr.
    NativeWindow* open_native() { return open_ ? native_.get() : nullptr; }

  private:
    friend class App;
    class Host;

    Window(App& app, WindowOptions options);
    WindowHost& host();
    Result<> alive() const;
    Result<> loop_running(std::string_view operation) const;
    void deliver(const WindowEvent& event);
    void destroyed();
    void detach();
    void handle_page_message(std::string_view text);

    App* app_;
    WindowOptions options_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<NativeWindow> native_;
    std::vector<WindowEventHandler> handlers_;
    bool open_ = true;
    // Counts committed documents, so that a reply meant for an earlier document is dropped.
    std::uint64_t document_ = 0;
    // The URL of the document that runs in the view, which the caller of a page message is
    // identified by. The view's own URL moves on as soon as a navigation starts, while the
    // previous document can still send messages.
    std::string document_url_;
};

using WindowHandle = std::shared_ptr<Window>;

}  // namespace shellkit
