#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// What a window's webview shows: a page from the network, or one of the embedded pages
// ("startup-error.html", resolved against the application's own origin).
struct ExternalUrl {
    std::string url;
};
struct EmbeddedPage {
    std::string path;
};
using WindowContent = std::variant<ExternalUrl, EmbeddedPage>;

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

// A window with one webview. Handles are shared; the application keeps a window alive while it
// is open, and operations on a handle whose window has been destroyed fail.
class Window {
  public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    virtual Result<> show() = 0;
    virtual Result<> unminimize() = 0;
    virtual Result<> minimize() = 0;
    virtual Result<> toggle_maximize() = 0;
    virtual Result<> set_focus() = 0;
    virtual Result<bool> is_focused() = 0;
    // Raises a close request, as the window's close button does.
    virtual Result<> close() = 0;
    // A forced close without close request, posted to the event loop.
    virtual Result<> destroy() = 0;

    virtual Result<std::string> title() = 0;
    virtual Result<std::string> url() = 0;
    // Evaluates a script in the page without waiting for its result.
    virtual Result<> eval(std::string_view script) = 0;
    virtual Result<> reload() = 0;
    virtual Result<> set_zoom(double factor) = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<double> scale_factor() = 0;

    virtual void on_event(WindowEventHandler handler) = 0;
};

using WindowHandle = std::shared_ptr<Window>;

}  // namespace shellkit
