/*
 * Answers the framework's own page commands from one table keyed by command name. run_core_command
 * looks the name up, prepares the shared Listeners state, runs the handler and settles the reply
 * with its result. Window queries go through target_window, which resolves the "label" argument or
 * falls back to the calling window. Event commands keep a registry of listeners per window and
 * document in Listeners. Path commands work on strings through std::filesystem, asking the app
 * only for its named directories.
 */
#include "core_commands.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "shellkit/arguments.hpp"
#include "shellkit/paths.hpp"

namespace shellkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Command = std::function<Result<json>(App&, const Invocation&)>;

// The window a query is about: the one named by "label", else the caller's own.
Result<WindowHandle> target_window(App& app, const Invocation& call) {
    auto label = SK_TRY(optional_string_argument(call, "label"));
    // Without a label the query is about the window that made the call.
    std::string wanted = label.value_or(call.caller.window_label);
    auto window = app.window(wanted);
    // A label that names no window is an error, not a null result.
    if (!window) return fail(call.command + ": there is no window labelled \"" + wanted + "\"");
    return window;
}

template <class F>
Command window_query(F query) {
    // The query is copied into the lambda, so each Command in the static table owns its query.
    return [query](App& app, const Invocation& call) -> Result<json> {
        auto window = SK_TRY(target_window(app, call));
        return query(*window);
    };
}

json size_json(double width, double height) { return json{{"width", width}, {"height", height}}; }

json rect_json(const ScreenRect& rect) {
    return json{{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

json monitor_json(const Monitor& monitor) {
    return json{{"name", monitor.name},
                {"area", rect_json(monitor.area)},
                {"work_area", rect_json(monitor.work_area)},
                {"scale_factor", monitor.scale_factor},
                {"primary", monitor.primary}};
}

// A query of the window's geometry and state, as the backend reports it now.
template <class F>
Command geometry_query(F query) {
    // Geometry is fetched from the window on every call, and a failure from geometry() becomes the
    // command's error.
    return window_query([query](Window& w) -> Result<json> { return query(SK_TRY(w.geometry())); });
}

// The monitor a window overlaps most; null when it is on none.
Result<json> current_monitor(App& app, Window& window) {
    auto g = SK_TRY(window.geometry());
    // Outer frame: the inner size plus the frame's width and height, the same rectangle
    // window.outer_size reports.
    ScreenRect frame{g.x, g.y, g.width + g.frame_width, g.height + g.frame_height};
    const Monitor* best = nullptr;
    // The count starts at zero and the comparison is strict, so a monitor sharing no area is never
    // chosen and a tie keeps the earlier monitor. A frame covering 200 units of monitor A and 300
    // of B picks B.
    long long best_overlap = 0;
    for (const Monitor& monitor : SK_TRY(app.monitors()))
        if (long long shared = overlap(frame, monitor.area); shared > best_overlap) {
            best = &monitor;
            best_overlap = shared;
        }
    return best ? monitor_json(*best) : json();
}

// Maps one of four fixed names to a directory; any other name is an argument error on that key.
Result<fs::path> named_directory(App& app, const Invocation& call, std::string_view key) {
    auto name = SK_TRY(string_argument(call, key));
    if (name == "app_data") return app.app_data_dir();
    if (name == "resources") return app.resource_dir();
    // "executable" yields the folder holding the executable, not the executable's own path.
    if (name == "executable") return SK_TRY(app.executable_path()).parent_path();
    if (name == "temp") return paths::temp_dir();
    return std::unexpected(argument_error(
        call, key, "must be one of \"app_data\", \"resources\", \"executable\", \"temp\""));
}

Result<fs::path> path_argument(const Invocation& call) {
    return fs::path(SK_TRY(string_argument(call, "path")));
}

Result<std::vector<std::string>> parts_argument(const Invocation& call) {
    auto found = call.args.find("parts");
    // A missing key and a value that is not an array give the same error as a non-string element.
    if (found == call.args.end() || !found->is_array())
        return std::unexpected(argument_error(call, "parts", "must be a list of strings"));
    std::vector<std::string> parts;
    for (const auto& part : *found) {
        // One non-string element fails the whole call; no partial list is returned.
        if (!part.is_string())
            return std::unexpected(argument_error(call, "parts", "must be a list of strings"));
        parts.push_back(part.get<std::string>());
    }
    return parts;
}

// Page listeners of native events: which window's document listens to which event.
struct Listener {
    std::string window;
    // The window's document at registration. When the window's document() no longer equals it, the
    // listener is stale and is skipped on delivery.
    std::uint64_t document;
    std::string event;
};
// Shared registry of listeners, reached through app.state<Listeners>(); next is the last id handed
// out.
struct Listeners {
    std::map<std::uint64_t, Listener> by_id;
    std::uint64_t next = 0;
};

// Emits the event to each window holding a live listener for it, at most once per window. When a
// target is given, only that window receives it. On success the answer is null.
Result<json> deliver_event(App& app, const Invocation& call,
                           const std::optional<std::string>& target) {
    auto event = SK_TRY(string_argument(call, "event"));
    if (event.empty()) return std::unexpected(argument_error(call, "event", "must not be empty"));
    // The payload is optional and is null when absent.
    json payload = call.args.value("payload", json());
    // A target that names no window is an error; a target with no listener is not.
    if (target && !app.window(*target))
        return fail(call.command + ": there is no window labelled \"" + *target + "\"");
    auto& listeners = app.state<Listeners>();
    std::vector<std::string> delivered;
    for (const auto& [id, listener] : listeners.by_id) {
        if (listener.event != event || (target && listener.window != *target)) continue;
        // Several listeners for one event in one window lead to a single emit: two listeners in
        // window "main" still deliver once.
        if (std::ranges::find(delivered, listener.window) != delivered.end()) continue;
        auto window = app.window(listener.window);
        // Stale listeners are skipped here but stay in the registry until the next event.listen
        // clears them.
        if (!window || window->document() != listener.document) continue;
        (void)window->emit_to_page(event, payload);
        delivered.push_back(listener.window);
    }
    return nullptr;
}

// Built once, on first use; std::less<> lets find take a string-like key without building a
// std::string.
const std::map<std::string, Command, std::less<>>& commands() {
    static const std::map<std::string, Command, std::less<>> table{
        {"app.version",
         [](App& app, const Invocation&) -> Result<json> {
             // The app.* commands ignore their arguments and read identity and package data from
             // the app context.
             return app.context().identity.version.to_string();
         }},
        {"app.name",
         [](App& app, const Invocation&) -> Result<json> {
             return app.context().identity.product_name;
         }},
        {"app.identifier",
         [](App& app, const Invocation&) -> Result<json> {
             return app.context().identity.identifier;
         }},
        {"app.package_name",
         [](App& app, const Invocation&) -> Result<json> {
             return app.context().package.package_name;
         }},
        {"app.description",
         [](App& app, const Invocation&) -> Result<json> {
             return app.context().package.description;
         }},
        {"app.authors",
         [](App& app, const Invocation&) -> Result<json> { return app.context().package.authors; }},
        {"app.framework_version",
         [](App&, const Invocation&) -> Result<json> { return kFrameworkVersion; }},

        {"window.labels",
         [](App& app, const Invocation&) -> Result<json> { return app.window_labels(); }},
        {"window.label", window_query([](Window& w) -> Result<json> { return w.label(); })},
        {"window.title", window_query([](Window& w) -> Result<json> { return SK_TRY(w.title()); })},
        {"window.scale_factor",
         window_query([](Window& w) -> Result<json> { return SK_TRY(w.scale_factor()); })},
        {"window.inner_size", window_query([](Window& w) -> Result<json> {
             auto size = SK_TRY(w.inner_size());
             return size_json(size.width, size.height);
         })},
        {"window.min_inner_size", window_query([](Window& w) -> Result<json> {
             // Read from the window's options rather than the backend; null when no minimum was
             // set.
             const auto& min = w.options().min_inner_size;
             return min ? size_json(min->width, min->height) : json();
         })},
        {"window.is_focused",
         window_query([](Window& w) -> Result<json> { return SK_TRY(w.is_focused()); })},
        {"window.is_minimizable", window_query([](Window& w) -> Result<json> {
             // Minimizable and maximizable come from the window's options, while closable, enabled
             // and resizable always answer true.
             return w.options().minimizable == Minimizable::Yes;
         })},
        {"window.is_maximizable", window_query([](Window& w) -> Result<json> {
             return w.options().maximizable == Maximizable::Yes;
         })},
        {"window.is_closable", window_query([](Window&) -> Result<json> { return true; })},
        {"window.is_enabled", window_query([](Window&) -> Result<json> { return true; })},
        // Shell windows are never kept above others.
        {"window.is_always_on_top", window_query([](Window&) -> Result<json> { return false; })},
        {"window.outer_position", geometry_query([](const WindowGeometry& g) -> json {
             return json{{"x", g.x}, {"y", g.y}};
         })},
        {"window.outer_size", geometry_query([](const WindowGeometry& g) -> json {
             // Outer size adds the frame to the inner size: an 800 by 600 window with a 16 by 39
             // frame reports 816 by 639.
             return size_json(g.width + g.frame_width, g.height + g.frame_height);
         })},
        {"window.state", geometry_query([](const WindowGeometry& g) -> json {
             return json{{"maximized", g.maximized},
                         {"minimized", g.minimized},
                         {"fullscreen", g.fullscreen},
                         {"decorated", g.decorated},
                         {"visible", g.visible}};
         })},
        {"window.is_maximized",
         geometry_query([](const WindowGeometry& g) -> json { return g.maximized; })},
        {"window.is_minimized",
         geometry_query([](const WindowGeometry& g) -> json { return g.minimized; })},
        {"window.is_fullscreen",
         geometry_query([](const WindowGeometry& g) -> json { return g.fullscreen; })},
        {"window.is_decorated",
         geometry_query([](const WindowGeometry& g) -> json { return g.decorated; })},
        {"window.is_visible",
         geometry_query([](const WindowGeometry& g) -> json { return g.visible; })},
        {"window.theme", window_query([](Window& w) -> Result<json> {
             // The boolean from dark_theme() becomes the string "dark" or "light".
             return SK_TRY(w.dark_theme()) ? "dark" : "light";
         })},
        {"window.monitors",
         [](App& app, const Invocation&) -> Result<json> {
             // With no monitors the answer is an empty list, not null.
             json list = json::array();
             for (const Monitor& monitor : SK_TRY(app.monitors()))
                 list.push_back(monitor_json(monitor));
             return list;
         }},
        {"window.primary_monitor",
         [](App& app, const Invocation&) -> Result<json> {
             // The first monitor flagged primary wins; the answer is null when none is.
             for (const Monitor& monitor : SK_TRY(app.monitors()))
                 if (monitor.primary) return monitor_json(monitor);
             return json();
         }},
        {"window.current_monitor",
         [](App& app, const Invocation& call) -> Result<json> {
             auto window = SK_TRY(target_window(app, call));
             return current_monitor(app, *window);
         }},
        {"window.monitor_at",
         [](App& app, const Invocation& call) -> Result<json> {
             auto x = SK_TRY(optional_number_argument(call, "x"));
             auto y = SK_TRY(optional_number_argument(call, "y"));
             // Both coordinates are required, even though they are read as optional numbers.
             if (!x) return std::unexpected(argument_error(call, "x", "is missing"));
             if (!y) return std::unexpected(argument_error(call, "y", "is missing"));
             // The point becomes a 1 by 1 rectangle, and the cast drops fractions toward zero, so
             // x = 10.7 tests column 10. The first monitor whose area it overlaps is returned.
             ScreenRect point{static_cast<int>(*x), static_cast<int>(*y), 1, 1};
             for (const Monitor& monitor : SK_TRY(app.monitors()))
                 if (overlap(point, monitor.area) > 0) return monitor_json(monitor);
             return json();
         }},
        {"window.is_resizable", window_query([](Window&) -> Result<json> { return true; })},

        {"event.listen",
         [](App& app, const Invocation& call) -> Result<json> {
             auto event = SK_TRY(string_argument(call, "event"));
             if (event.empty())
                 return std::unexpected(argument_error(call, "event", "must not be empty"));
             // A listener is always tied to the calling window, never to a label in the arguments.
             auto window = app.window(call.caller.window_label);
             if (!window) return fail(call.command + ": the calling window is gone");
             auto& listeners = app.state<Listeners>();
             // Listeners of documents that are gone go first.
             std::erase_if(listeners.by_id, [&](const auto& entry) {
                 auto open = app.window(entry.second.window);
                 // A listener is dropped when its window is closed or now shows another document.
                 return !open || open->document() != entry.second.document;
             });
             // Pre-increment makes the first id 1, and ids are not reused after event.unlisten.
             std::uint64_t id = ++listeners.next;
             listeners.by_id[id] = {window->label(), window->document(), event};
             return id;
         }},
        {"event.unlisten",
         [](App& app, const Invocation& call) -> Result<json> {
             auto id = SK_TRY(optional_number_argument(call, "id"));
             if (!id) return std::unexpected(argument_error(call, "id", "is missing"));
             auto& listeners = app.state<Listeners>();
             // Unknown ids and ids owned by another window are ignored silently; the answer is
             // null either way.
             auto found = listeners.by_id.find(static_cast<std::uint64_t>(*id));
             // Only the window that listens can stop its listener.
             if (found != listeners.by_id.end() && found->second.window == call.caller.window_label)
                 listeners.by_id.erase(found);
             return nullptr;
         }},
        {"event.emit",
         [](App& app, const Invocation& call) -> Result<json> {
             // Without a target the event goes to every window with a matching listener.
             return deliver_event(app, call, std::nullopt);
         }},
        {"event.emit_to",
         [](App& app, const Invocation& call) -> Result<json> {
             // The target must be given as a string, and it restricts delivery to that window.
             return deliver_event(app, call, SK_TRY(string_argument(call, "target")));
         }},

        {"path.directory",
         [](App& app, const Invocation& call) -> Result<json> {
             return SK_TRY(named_directory(app, call, "name")).string();
         }},
        {"path.resolve",
         [](App& app, const Invocation& call) -> Result<json> {
             fs::path base = SK_TRY(named_directory(app, call, "base"));
             fs::path path = SK_TRY(path_argument(call));
             // The base and the path are joined and normalized without reading the disk. An
             // absolute path replaces the base, and base /data with path logs/../cache gives
             // /data/cache.
             return (base / path).lexically_normal().string();
         }},
        {"path.normalize",
         [](App&, const Invocation& call) -> Result<json> {
             // Purely lexical: dot segments collapse, but symlinks are not resolved and the path
             // need not exist.
             return SK_TRY(path_argument(call)).lexically_normal().string();
         }},
        {"path.join",
         [](App&, const Invocation& call) -> Result<json> {
             fs::path joined;
             // An empty list gives an empty string, and an absolute part discards everything
             // joined before it.
             for (const auto& part : SK_TRY(parts_argument(call))) joined /= part;
             return joined.string();
         }},
        {"path.dirname",
         [](App&, const Invocation& call) -> Result<json> {
             // "a/b.txt" gives "a"; a bare name such as "b.txt" gives an empty string.
             return SK_TRY(path_argument(call)).parent_path().string();
         }},
        {"path.basename",
         [](App&, const Invocation& call) -> Result<json> {
             return SK_TRY(path_argument(call)).filename().string();
         }},
        {"path.extname",
         [](App&, const Invocation& call) -> Result<json> {
             // The extension keeps its dot and covers only the last one: "a/b.tar.gz" gives ".gz",
             // and a name without a dot gives an empty string.
             return SK_TRY(path_argument(call)).extension().string();
         }},
        {"path.is_absolute",
         [](App&, const Invocation& call) -> Result<json> {
             // Judged by the path rules of the platform the app runs on.
             return SK_TRY(path_argument(call)).is_absolute();
         }},
    };
    return table;
}

}  // namespace

bool run_core_command(App& app, const Invocation& call, Reply& reply) {
    auto found = commands().find(call.command);
    // Returning false leaves the reply untouched so other handlers can answer the call.
    if (found == commands().end()) return false;
    // Listeners state is set up before any handler runs, since the event commands read it through
    // app.state.
    app.manage<Listeners>();
    settle(reply, found->second(app, call));
    return true;
}

}  // namespace shellkit
