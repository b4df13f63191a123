// The line between core and a backend. Core owns every decision that is not drawing: the window
// list and labels, the exit sequence, the page bridge, accelerators and the built-in menu items.
// A backend supplies primitives (a window with a webview, a key binding, a message transport,
// the event loop) and reports what happens through the two host interfaces below. Only backends
// and their tests include this header.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/context.hpp"
#include "shellkit/menu.hpp"
#include "shellkit/result.hpp"
#include "shellkit/window.hpp"

namespace shellkit {

class App;
struct Plugin;

// What a backend's window reports to the core window that owns it. Called on the main thread.
class WindowHost {
  public:
    // Moved, resized, focus changes, scale changes and close requests.
    virtual void window_event(const WindowEvent& event) = 0;
    // The toolkit has destroyed the window; no primitive is called on it afterwards.
    virtual void window_destroyed() = 0;
    // A new document has been committed in the webview, or the current document's URL changed
    // (history state, fragment). The caller of a page message is identified from these.
    virtual void document_committed(std::string url) = 0;
    virtual void document_url_changed(std::string url) = 0;
    // A message from the page bridge, as the relay sent it.
    virtual void page_message(std::string_view text) = 0;
    // The page or the user wants to go to this address, in this window or in a new one; by_user
    // when a link or form was used. Returns whether this window may load it (never for a new
    // window: a backend creates no window of its own).
    virtual bool navigation_requested(std::string_view url, Navigation kind, bool by_user) = 0;
    // A download was asked for; the answer (a path, or nothing to cancel it) comes once.
    virtual void download_requested(
        std::string suggested_name,
        std::function<void(std::optional<std::filesystem::path>)> destination) = 0;

  protected:
    ~WindowHost() = default;
};

// A native dialog that core has decided on; the backend only draws it.
enum class MessageKind { Info, Warning, Error };
struct MessageRequest {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
};

struct FileFilter {
    std::string name;
    // Glob patterns of file names ("*.mov").
    std::vector<std::string> patterns;
};
struct FileDialogRequest {
    enum class Kind { OpenFiles, OpenFolders, Save };
    Kind kind = Kind::OpenFiles;
    bool multiple = false;
    std::string title;
    // Empty: the toolkit's choice.
    std::filesystem::path start_folder;
    // Save: the name the dialog proposes.
    std::string suggested_name;
    std::vector<FileFilter> filters;
};
// The chosen paths, or nothing when the user cancelled.
using FileDialogAnswer = std::optional<std::vector<std::filesystem::path>>;

// Editing commands of the focused webview, run by the built-in Edit items.
enum class EditCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

// A backend's window with one webview: primitives only. Core checks that the window is open and
// that the loop runs before it calls any of them.
class NativeWindow {
  public:
    virtual ~NativeWindow() = default;

    // Shows the window and starts loading its content. Called once, when core has taken the
    // window into its list, so that the window's first events find it there.
    virtual void open() = 0;

    virtual Result<> show() = 0;
    virtual Result<> unminimize() = 0;
    virtual Result<> minimize() = 0;
    virtual Result<> maximize_toggle() = 0;
    virtual Result<> focus() = 0;
    virtual Result<bool> has_focus() = 0;
    // Raises a close request, as the close button does; the toolkit decides when it goes.
    virtual Result<> request_close() = 0;
    // Destroys the window now; the host hears window_destroyed().
    virtual void destroy() = 0;
    // Destroys the window without telling the host: the application is going away.
    virtual void detach() = 0;

    virtual Result<std::string> title() = 0;
    virtual Result<std::string> url() = 0;
    virtual Result<> eval(std::string_view script) = 0;
    // Evaluates a script in the bridge's private world, where the relay lives.
    virtual Result<> eval_in_bridge(std::string_view script) = 0;
    virtual Result<> reload() = 0;
    // Loads other content (a page from the network or an embedded one) in place of the current.
    virtual Result<> load(const WindowContent& content) = 0;
    virtual Result<> set_zoom(double factor) = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<> edit(EditCommand command) = 0;

    // Where the window is and its state; before it is shown, what it will be shown with.
    virtual Result<WindowGeometry> geometry() = 0;
    // Moves and sizes the window (frame position, inner size) and sets its state. Before the
    // window is shown this is where it first appears.
    virtual Result<> set_geometry(const WindowGeometry& geometry) = 0;
    // Whether the desktop prefers dark windows.
    virtual Result<bool> dark_theme() = 0;

    // Shows the application menu in this window, or none; activations go to the application
    // host with this window's label.
    virtual void set_menu(const Menu* menu) = 0;
};

// What a backend reports to the application, and what it reads of it.
class AppHost {
  public:
    // The loop runs: the startup hook, then the ready event. Called once.
    virtual void loop_ready() = 0;
    // The system asks the application to end (SIGINT, SIGTERM, SIGHUP).
    virtual void quit_requested() = 0;
    // A menu entry was activated in the menu of the window with this label.
    virtual void menu_entry_activated(const MenuEntry& entry, std::string_view window_label) = 0;

    virtual const Context& context() const = 0;
    virtual WebData web_data() const = 0;
    // Where persistent web data goes instead of the application's data directory; empty for
    // there.
    virtual const std::filesystem::path& web_data_dir() const = 0;
    virtual Inspector inspector() const = 0;
    // The main-world script every page gets: the global script API and the facilities' members.
    virtual const std::string& page_script() const = 0;

  protected:
    ~AppHost() = default;
};

// The backend interface. Each backend provides make_runtime(); the one linked in is used.
class Runtime {
  public:
    virtual ~Runtime() = default;
    // Prepares the toolkit; called once when the application is built. An error fails the build.
    virtual Result<> init(AppHost& host) = 0;
    // Runs the loop until quit(); calls host.loop_ready() once it runs. A loop with nothing left
    // to do may also end by itself.
    virtual void run() = 0;
    virtual void quit() = 0;
    // Runs a task on the main thread from the loop; callable from any thread. Fails when the loop
    // can no longer take work.
    virtual Result<> post(std::function<void()> task) = 0;

    // Builds a window, not yet shown; it starts with the menu, when one is installed.
    virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                                WindowHost& host,
                                                                const Menu* menu) = 0;
    // Starts the web engine now (its context and first web processes), so that a window created
    // later does not wait for it. Shows nothing; a backend without a web engine does nothing.
    virtual void prepare_web_engine() = 0;
    // Puts the cookie into the web engine that every window uses; the next load sends it.
    virtual Result<> set_session_cookie(const SessionCookie& cookie) = 0;
    // An about dialog over the given window (or none).
    virtual void show_about(const std::string& name, const std::string& version,
                            NativeWindow* parent) = 0;

    // A modal dialog attached to the parent (or none). The answer comes later, once, from the loop,
    // also when the dialog goes with its parent.
    virtual void show_message(const MessageRequest& request, NativeWindow* parent,
                              std::function<void()> dismissed) = 0;
    virtual void show_file_dialog(const FileDialogRequest& request, NativeWindow* parent,
                                  std::function<void(FileDialogAnswer)> answered) = 0;
    // The displays attached now.
    virtual Result<std::vector<Monitor>> monitors() = 0;

    virtual Result<std::filesystem::path> resource_dir() = 0;
    virtual Result<std::filesystem::path> app_data_dir(std::string_view identifier) = 0;
    virtual Result<std::filesystem::path> app_config_dir(std::string_view identifier) = 0;
    virtual Result<std::filesystem::path> executable_path() = 0;
    virtual Result<> spawn_detached(const std::string& program,
                                    const std::vector<std::string>& args) = 0;
    // Calls on_readable on the main thread whenever the descriptor has input, for as long as
    // the loop runs and the callback returns true. The descriptor stays the caller's.
    virtual Result<> watch_readable(int fd, std::function<bool()> on_readable) = 0;
};

// Provided by the backend that is linked in.
std::unique_ptr<Runtime> make_runtime();

// The backend behind an application, for a backend's own test helpers.
Runtime& runtime_of(App& app);

}  // namespace shellkit
