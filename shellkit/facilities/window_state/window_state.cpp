// The window-state facility: every window's place, size and state are kept in one file in the
// application's configuration directory, saved when a window goes and when the application ends,
// and applied when a window with the same label is created.
#include "shellkit/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "shellkit/app.hpp"
#include "shellkit/arguments.hpp"
#include "shellkit/platform/files.hpp"
#include "shellkit/plugins.hpp"

namespace shellkit::window_state {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Far beyond any desktop, near enough to keep every sum in range.
constexpr int kMaxCoordinate = 1'000'000;
constexpr int kMaxExtent = 100'000;

Result<int> integer(const json& entry, const char* key, int low, int high) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_number_integer())
        return fail(std::string("\"") + key + "\" is not a whole number");
    auto value = found->get<std::int64_t>();
    if (value < low || value > high) return fail(std::string("\"") + key + "\" is out of range");
    return static_cast<int>(value);
}

Result<bool> flag(const json& entry, const char* key, bool absent) {
    auto found = entry.find(key);
    if (found == entry.end()) return absent;
    if (!found->is_boolean()) return fail(std::string("\"") + key + "\" is not true or false");
    return found->get<bool>();
}

Result<WindowGeometry> parse_entry(const json& entry) {
    if (!entry.is_object()) return fail("an entry is not an object");
    WindowGeometry g;
    g.x = SK_TRY(integer(entry, "x", -kMaxCoordinate, kMaxCoordinate));
    g.y = SK_TRY(integer(entry, "y", -kMaxCoordinate, kMaxCoordinate));
    g.width = SK_TRY(integer(entry, "width", 1, kMaxExtent));
    g.height = SK_TRY(integer(entry, "height", 1, kMaxExtent));
    g.frame_width = SK_TRY(integer(entry, "frame_width", 0, kMaxExtent));
    g.frame_height = SK_TRY(integer(entry, "frame_height", 0, kMaxExtent));
    g.maximized = SK_TRY(flag(entry, "maximized", false));
    g.fullscreen = SK_TRY(flag(entry, "fullscreen", false));
    g.decorated = SK_TRY(flag(entry, "decorated", true));
    g.visible = SK_TRY(flag(entry, "visible", true));
    return g;
}

}  // namespace

Result<Saved> parse(std::string_view text) {
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return fail("it is not JSON");
    if (!document.is_object() || !document.contains("windows") || !document["windows"].is_object())
        return fail("it holds no \"windows\" object");
    Saved saved;
    for (const auto& [label, entry] : document["windows"].items()) {
        auto geometry = parse_entry(entry);
        if (!geometry) return fail("window \"" + label + "\": " + geometry.error().text);
        saved.emplace(label, *geometry);
    }
    return saved;
}

std::string serialize(const Saved& saved) {
    json windows = json::object();
    for (const auto& [label, g] : saved)
        windows[label] = {{"x", g.x},
                          {"y", g.y},
                          {"width", g.width},
                          {"height", g.height},
                          {"frame_width", g.frame_width},
                          {"frame_height", g.frame_height},
                          {"maximized", g.maximized},
                          {"fullscreen", g.fullscreen},
                          {"decorated", g.decorated},
                          {"visible", g.visible}};
    return json{{"windows", windows}}.dump(2) + "\n";
}

WindowGeometry merge(const WindowGeometry& current, const WindowGeometry& saved,
                     std::uint32_t aspects) {
    WindowGeometry out = current;
    if (aspects & kSize) {
        out.width = saved.width;
        out.height = saved.height;
    }
    if (aspects & kPosition) {
        out.x = saved.x;
        out.y = saved.y;
    }
    // The frame is what the window manager drew last time: the best guess before this window is
    // on screen.
    if (aspects & (kSize | kPosition)) {
        out.frame_width = saved.frame_width;
        out.frame_height = saved.frame_height;
    }
    if (aspects & kMaximized) out.maximized = saved.maximized;
    if (aspects & kVisible) out.visible = saved.visible;
    if (aspects & kDecorations) out.decorated = saved.decorated;
    if (aspects & kFullscreen) out.fullscreen = saved.fullscreen;
    return out;
}

WindowGeometry place(WindowGeometry g, const std::vector<Monitor>& monitors,
                     std::optional<LogicalSize> min_inner_size) {
    if (monitors.empty()) return g;
    ScreenRect outer{g.x, g.y, g.width + g.frame_width, g.height + g.frame_height};
    const Monitor* chosen = nullptr;
    long long best = 0;
    for (const Monitor& monitor : monitors)
        if (long long area = overlap(outer, monitor.area); area > best) {
            best = area;
            chosen = &monitor;
        }
    if (!chosen) {
        auto primary = std::ranges::find_if(monitors, &Monitor::primary);
        chosen = primary != monitors.end() ? &*primary : &monitors.front();
    }
    ScreenRect work = chosen->work_area.width > 0 && chosen->work_area.height > 0
                          ? chosen->work_area
                          : chosen->area;
    int min_width = min_inner_size ? static_cast<int>(std::ceil(min_inner_size->width)) : 1;
    int min_height = min_inner_size ? static_cast<int>(std::ceil(min_inner_size->height)) : 1;
    g.width = std::max({1, min_width, std::min(g.width, work.width - g.frame_width)});
    g.height = std::max({1, min_height, std::min(g.height, work.height - g.frame_height)});
    int outer_width = g.width + g.frame_width;
    int outer_height = g.height + g.frame_height;
    // A window larger than the work area (its minimum demands it) keeps its top-left corner, and
    // so its title bar, on screen.
    g.x = std::max(work.x, std::min(g.x, work.x + work.width - outer_width));
    g.y = std::max(work.y, std::min(g.y, work.y + work.height - outer_height));
    return g;
}

Result<std::string> read_state_file(const fs::path& path) {
    using Step = platform::ReadFailure::Step;
    auto text = platform::read_regular_file(path, kMaxStateFileSize);
    if (text) return std::move(*text);
    const platform::ReadFailure& failure = text.error();
    if (failure.step == Step::Open) {
        if (failure.code == std::errc::no_such_file_or_directory)
            return fail("no saved window state at " + path.string() +
                        "; windows open at their default places");
        return fail("window state is not restored: " + path.string() + " cannot be read (" +
                    failure.code.message() + ")");
    }
    const std::string why = [&]() -> std::string {
        switch (failure.step) {
            case Step::Examine:
                return "cannot be examined";
            case Step::NotRegular:
                return "is not a regular file";
            case Step::TooLarge:
                return "is larger than " + std::to_string(kMaxStateFileSize / 1024) + " KiB";
            case Step::Open:
            case Step::Read:
                break;
        }
        return "cannot be read";
    }();
    return fail("window state is not restored: " + path.string() + " " + why +
                "; it is replaced at the next save");
}

namespace {

// What the facility keeps while the application runs.
struct Store {
    plugins::WindowStateOptions options;
    bool loaded = false;
    Saved saved;
    // The last geometry seen of each open window, kept while it goes.
    Saved live;

    bool excluded(std::string_view label) const {
        return std::ranges::find(options.excluded_windows, label) != options.excluded_windows.end();
    }

    Result<fs::path> file(App& app) const {
        return SK_TRY(app.app_config_dir()) / options.file_name;
    }

    // Reads the file once. Whatever is wrong with it is said in one line, and the next save
    // replaces it.
    void load(App& app) {
        if (loaded) return;
        loaded = true;
        auto path = file(app);
        if (!path) return warn("window state is not restored: " + path.error().text);
        auto text = read_state_file(*path);
        if (!text) return warn(text.error().text);
        auto parsed = parse(*text);
        if (!parsed)
            return warn("window state is not restored: " + path->string() + " is damaged (" +
                        parsed.error().text + ")");
        saved = std::move(*parsed);
    }

    static void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

    // Notes where the window is. A maximised or full-screen window keeps the place and size it
    // had before, so that it comes back there when it is restored to normal.
    void note(Window& window) {
        if (excluded(window.label())) return;
        auto now = window.geometry();
        if (!now) return;
        auto previous = live.find(window.label());
        if ((now->maximized || now->fullscreen || now->minimized) && previous != live.end()) {
            WindowGeometry kept = previous->second;
            kept.maximized = now->maximized;
            kept.fullscreen = now->fullscreen;
            kept.decorated = now->decorated;
            kept.visible = now->visible;
            live[window.label()] = kept;
            return;
        }
        live[window.label()] = *now;
    }

    // Takes the noted geometry of these windows into the file, with the aspects in the mask.
    Result<> save(App& app, const std::vector<std::string>& labels, std::uint32_t aspects) {
        load(app);
        for (const auto& label : labels) {
            auto found = live.find(label);
            if (found == live.end()) continue;
            auto old = saved.find(label);
            saved[label] =
                merge(old != saved.end() ? old->second : found->second, found->second, aspects);
        }
        const fs::path path = SK_TRY(file(app));
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
        return platform::write_file_whole(path, serialize(saved));
    }

    void save_or_warn(App& app, const std::vector<std::string>& labels) {
        if (auto done = save(app, labels, options.aspects); !done)
            warn("window state is not saved: " + done.error().text);
    }

    // Restored windows whose frame is still the guess from the file: the window manager draws
    // the real one only once the window is on screen.
    std::map<std::string, WindowGeometry, std::less<>> guessed;

    // Once the window manager has framed a restored window, a frame larger than the guess could
    // leave part of it (title bar, borders) off the work area: it is placed again, once.
    Result<> fit_real_frame(App& app, Window& window) {
        auto found = guessed.find(window.label());
        if (found == guessed.end()) return {};
        WindowGeometry now = SK_TRY(window.geometry());
        const WindowGeometry& guess = found->second;
        if (now.frame_width <= guess.frame_width && now.frame_height <= guess.frame_height)
            return {};
        guessed.erase(found);
        if (now.maximized || now.fullscreen || now.minimized) return {};
        auto monitors = app.monitors();
        WindowGeometry placed = place(now, monitors ? *monitors : std::vector<Monitor>{},
                                      window.options().min_inner_size);
        if (placed == now) return {};
        return window.set_geometry(placed);
    }

    // Applies the saved state of the window's label, placed on the monitors attached now.
    Result<> restore(App& app, Window& window, std::uint32_t aspects, bool first_show) {
        load(app);
        auto found = saved.find(window.label());
        if (found == saved.end()) return {};
        WindowGeometry current = SK_TRY(window.geometry());
        WindowGeometry wanted = merge(current, found->second, aspects);
        // A window is always shown when it is created: one that comes back hidden could not be
        // reached at all.
        if (first_show) wanted.visible = true;
        auto monitors = app.monitors();
        wanted = place(wanted, monitors ? *monitors : std::vector<Monitor>{},
                       window.options().min_inner_size);
        SK_TRY_VOID(window.set_geometry(wanted));
        if (first_show) guessed.insert_or_assign(window.label(), wanted);
        return {};
    }
};

Result<std::uint32_t> aspects_argument(const Invocation& call, std::uint32_t fallback) {
    auto value = SK_TRY(optional_number_argument(call, "aspects"));
    if (!value) return fallback;
    if (*value != std::floor(*value) || *value < 0 || *value > kAllAspects)
        return std::unexpected(argument_error(
            call, "aspects", "must be a whole number from 0 to " + std::to_string(kAllAspects)));
    return static_cast<std::uint32_t>(*value);
}

std::vector<std::string> open_labels(App& app, const Store& store) {
    std::vector<std::string> labels;
    for (const auto& label : app.window_labels())
        if (!store.excluded(label)) labels.push_back(label);
    return labels;
}

Result<nlohmann::json> command(Store& store, App& app, const Invocation& call) {
    if (call.command == "window_state.file_name") {
        SK_TRY_VOID(known_options_only(call, {}));
        return store.options.file_name;
    }
    if (call.command == "window_state.save")
        SK_TRY_VOID(known_options_only(call, {"aspects"}));
    else
        SK_TRY_VOID(known_options_only(call, {"label", "aspects"}));
    auto aspects = SK_TRY(aspects_argument(call, store.options.aspects));
    if (call.command == "window_state.save") {
        auto labels = open_labels(app, store);
        for (const auto& label : labels) store.note(*app.window(label));
        SK_TRY_VOID(store.save(app, labels, aspects));
        return nullptr;
    }
    auto label = SK_TRY(optional_string_argument(call, "label")).value_or(call.caller.window_label);
    auto window = app.window(label);
    if (!window) return fail(call.command + ": there is no window labelled \"" + label + "\"");
    if (store.excluded(label))
        return fail(call.command + ": the state of window \"" + label + "\" is not kept");
    SK_TRY_VOID(store.restore(app, *window, aspects, /*first_show=*/false));
    return nullptr;
}

}  // namespace

}  // namespace shellkit::window_state

namespace shellkit::plugins {

Plugin window_state(WindowStateOptions options) {
    auto store = std::make_shared<window_state::Store>();
    store->options = options;
    return Plugin{
        .name = std::string(kWindowState),
        .script = R"JS(
Object.defineProperty(window.__SHELLKIT__, 'windowState', { enumerable: true, value: Object.freeze({
  fileName: () => window.__SHELLKIT__.core.invoke('window_state.file_name', {}),
  restore: (label, aspects) => window.__SHELLKIT__.core.invoke('window_state.restore', { label, aspects }),
  save: (aspects) => window.__SHELLKIT__.core.invoke('window_state.save', { aspects }),
}) });
)JS",
        .calls = {"file_name", "restore", "save"},
        .settings = {{"aspects", options.aspects},
                     {"excludedWindows", options.excluded_windows},
                     {"fileName", options.file_name}},
        .handler = [store](
                       App& app, const Invocation& call,
                       Reply reply) { settle(reply, window_state::command(*store, app, call)); },
        .window_created =
            [store](App& app, Window& window) {
                if (store->excluded(window.label())) return;
                if (auto restored = store->restore(app, window, store->options.aspects, true);
                    !restored)
                    window_state::Store::warn("window state of \"" + window.label() +
                                              "\" is not restored: " + restored.error().text);
                std::weak_ptr<Window> weak = window.shared_from_this();
                App* owner = &app;
                std::string label = window.label();
                window.on_event([store, weak, owner, label](const WindowEvent& event) {
                    using Kind = WindowEvent::Kind;
                    if (event.kind == Kind::Destroyed) {
                        // The window is gone; what was last seen of it is saved.
                        store->save_or_warn(*owner, {label});
                        store->live.erase(label);
                        store->guessed.erase(label);
                        return;
                    }
                    auto self = weak.lock();
                    if (!self || !self->is_open()) return;
                    if (event.kind == Kind::Moved || event.kind == Kind::Resized)
                        if (auto fitted = store->fit_real_frame(*owner, *self); !fitted)
                            window_state::Store::warn(
                                "window \"" + label +
                                "\" is not placed on screen: " + fitted.error().text);
                    store->note(*self);
                });
            },
        .exiting =
            [store](App& app) {
                // An application that never opened a window (a start that only handed over to
                // a running one) has nothing to keep and leaves the file alone.
                if (!store->loaded) return;
                auto labels = window_state::open_labels(app, *store);
                for (const auto& label : labels) store->note(*app.window(label));
                store->save_or_warn(app, labels);
            },
    };
}

}  // namespace shellkit::plugins
