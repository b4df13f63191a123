// What an application does whatever backend draws it: the window list, the exit path, the page
// bridge and the built-in menu items. Compiled once per backend (see driver.hpp).
#include <gtest/gtest.h>

#include "driver.hpp"

namespace shellkit {
namespace {

using nlohmann::json;
using testing::Driver;
using Kind = RunEvent::Kind;

// Every test window gets the same embedded page and size, and its label doubles as its title, so
// window.title can be checked against the label.
WindowOptions window_options(std::string label) {
    WindowOptions options;
    options.label = label;
    options.title = label;
    options.content = EmbeddedPage{"index.html"};
    options.inner_size = {400, 300};
    return options;
}

// Window events are left out, so that the app-level kinds can be compared with kExitPath no matter
// what the windows did.
std::vector<Kind> app_events(const Driver& driver) {
    std::vector<Kind> kinds;
    for (const auto& event : driver.events)
        if (event.kind != Kind::Window) kinds.push_back(event.kind);
    return kinds;
}

// The app-level event order every clean exit in these tests must produce: Ready, then
// ExitRequested, then Exit, with nothing else at app level.
const std::vector<Kind> kExitPath{Kind::Ready, Kind::ExitRequested, Kind::Exit};

// Builds a setup hook that opens one window per label, in order. When kept is given, each handle
// is stored there so a test can use it after the window is gone. The first create_window that
// fails stops the loop and fails setup through SK_TRY. labels is captured by value because the
// hook runs after this function has returned.
SetupHook open_windows(std::vector<std::string> labels, std::vector<WindowHandle>* kept = nullptr) {
    return [labels, kept](App& app) -> Result<> {
        for (const auto& label : labels) {
            auto window = SK_TRY(app.create_window(window_options(label)));
            if (kept) kept->push_back(window);
        }
        return {};
    };
}

// Closing the last window ends the loop through the exit path; handles kept past the close fail
// instead of reaching a destroyed window.
TEST(Behaviour, ClosingTheLastWindowEndsThroughTheExitPath) {
    Driver driver;
    std::vector<WindowHandle> kept;
    auto app = driver.build(Driver::context({}), {}, open_windows({"main"}, &kept));
    ASSERT_TRUE(app);
    bool destroyed_seen_without_window = false;
    // The window is closed in Ready, which must pass through CloseRequested. At Destroyed, the
    // test records whether the label had already left the window list by the time that event
    // arrived.
    int status = driver.run(*app, [&](App& app, const RunEvent& event) {
        if (event.kind == Kind::Ready) {
            EXPECT_TRUE(kept[0]->close());
        }
        if (event.kind == Kind::Window && event.window_event.kind == WindowEvent::Kind::Destroyed)
            destroyed_seen_without_window = app.window_labels().empty();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(app_events(driver), kExitPath);
    EXPECT_TRUE(destroyed_seen_without_window);

    std::vector<WindowEvent::Kind> window_events;
    for (const auto& event : driver.events)
        if (event.kind == Kind::Window) window_events.push_back(event.window_event.kind);
    EXPECT_NE(std::ranges::find(window_events, WindowEvent::Kind::CloseRequested),
              window_events.end());
    EXPECT_EQ(window_events.back(), WindowEvent::Kind::Destroyed);

    // After the loop the label no longer resolves, and every operation on the stale handle fails
    // with the same closed-window message.
    EXPECT_EQ(app->window("main"), nullptr);
    for (auto result : {kept[0]->set_focus(), kept[0]->minimize(), kept[0]->destroy(),
                        kept[0]->close(), kept[0]->eval("1")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "window `main` is closed");
    }
    // url must fail as well, though its error text is not checked.
    EXPECT_FALSE(kept[0]->url());
}

// Exit is requested once, with the first status; after the loop nothing can be posted to it.
TEST(Behaviour, ExitIsRequestedOnceAndEndsWithItsStatus) {
    Driver driver;
    std::vector<WindowHandle> kept;
    auto app = driver.build(Driver::context({}), {}, open_windows({"main"}, &kept));
    ASSERT_TRUE(app);
    // The second exit call must be ignored: the status, the Exit event's code and the event order
    // all show only the first one.
    int status = driver.run(*app, [](App& app, const RunEvent& event) {
        if (event.kind != Kind::Ready) return;
        app.exit(3);
        app.exit(4);
    });
    EXPECT_EQ(status, 3);
    EXPECT_EQ(app_events(driver), kExitPath);
    EXPECT_EQ(driver.events.back().exit_code, 3);
    // A getter still answers on the kept handle after the loop. destroy and close must fail,
    // because nothing can be posted once the loop has ended.
    EXPECT_TRUE(kept[0]->title());
    for (auto result : {kept[0]->destroy(), kept[0]->close()}) {
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().text.find("the event loop has ended"), std::string::npos);
    }
}

// Labels are the identity of windows: empty and duplicate ones are refused.
TEST(Behaviour, WindowLabelsAreUniqueAndNotEmpty) {
    Driver driver;
    std::vector<std::string> errors;
    // The duplicate and empty labels are tried between two valid windows, so a refusal must still
    // let the app create another window. Exit is requested from setup itself.
    auto app = driver.build(Driver::context({}), {}, [&](App& app) -> Result<> {
        SK_TRY(app.create_window(window_options("main")));
        for (const char* label : {"main", ""})
            if (auto twin = app.create_window(window_options(label)); !twin)
                errors.push_back(twin.error().text);
        SK_TRY(app.create_window(window_options("other")));
        app.exit(0);
        return {};
    });
    ASSERT_TRUE(app);
    EXPECT_EQ(driver.run(*app), 0);
    // The errors come in the order tried: the duplicate first, then the empty label.
    EXPECT_EQ(errors, (std::vector<std::string>{"a window labelled `main` already exists",
                                                "a window needs a label"}));
}

// A page's calls reach the handler only when granted, with the caller decided by the window,
// and every call is settled. A granted framework command that nothing answers is rejected as not
// supported without reaching the application's handler.
TEST(Behaviour, PageCallsRoundTripThroughTheBridge) {
    Driver driver;
    std::vector<json> outcomes;
    Caller caller;
    std::vector<std::string> handled;
    auto app = driver.build(
        Driver::context({"echo", "fail", "tray.create"}),
        [&](App&, const Invocation& call, Reply reply) {
            caller = call.caller;
            handled.push_back(call.command);
            // The handler answers echo with n plus one and rejects everything else. tray.create
            // must never reach it.
            if (call.command == "echo") return reply(json{{"n", call.args["n"].get<int>() + 1}});
            reply(std::unexpected("it failed on purpose"));
        },
        open_windows({"main"}));
    ASSERT_TRUE(app);
    driver.run(*app, [&](App& app, const RunEvent& event) {
        if (event.kind != Kind::Ready) return;
        // Calls go out only once the page is ready to answer. The four calls are sent together,
        // and the loop exits when the fourth outcome is recorded. Indexing outcomes by position
        // assumes they settle in the order sent.
        driver.when_page_ready(app, "main", [&] {
            auto record = [&](const json& outcome) {
                outcomes.push_back(outcome);
                if (outcomes.size() == 4) app.exit(0);
            };
            driver.call_from_page(app, "main", "echo", {{"n", 41}}, record);
            driver.call_from_page(app, "main", "fail", json::object(), record);
            driver.call_from_page(app, "main", "not-granted", json::object(), record);
            driver.call_from_page(app, "main", "tray.create", json::object(), record);
        });
    });
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[3], (json{{"ok", false}, {"error", "tray.create is not supported"}}));
    EXPECT_EQ(std::ranges::count(handled, "tray.create"), 0);
    EXPECT_EQ(outcomes[0], (json{{"ok", true}, {"value", {{"n", 42}}}}));
    EXPECT_EQ(outcomes[1], (json{{"ok", false}, {"error", "it failed on purpose"}}));
    EXPECT_EQ(outcomes[2].value("ok", true), false);
    // The refusal text must begin with the command and the window that lacked a grant. The rest of
    // the text is not checked.
    EXPECT_EQ(outcomes[2]
                  .value("error", "")
                  .find("not-granted is refused: no grant lets window \"main\""),
              0u);
    EXPECT_EQ(caller.window_label, "main");
    EXPECT_TRUE(caller.local);
    EXPECT_EQ(caller.page_url, "shellkit://localhost/index.html");
}

// Core answers its own read-only commands from the application and the calling window; argument
// errors name the argument and the command.
TEST(Behaviour, CoreAnswersItsOwnCommands) {
    Driver driver;
    struct Call {
        std::string command;
        json args;
        json outcome;
    };
    // Each row holds a command, its arguments and the exact outcome the page must receive. Every
    // command is granted, so each failure here comes from the command's own argument or lookup
    // checks. The calls run from main, so label-less window calls describe main.
    std::vector<Call> calls{
        {"app.version", json::object(), {{"ok", true}, {"value", "1.2.3"}}},
        {"app.name", json::object(), {{"ok", true}, {"value", "Quenmar"}}},
        {"window.label", json::object(), {{"ok", true}, {"value", "main"}}},
        {"window.labels", json::object(), {{"ok", true}, {"value", {"main", "other"}}}},
        {"window.title", {{"label", "other"}}, {{"ok", true}, {"value", "other"}}},
        {"window.min_inner_size", json::object(), {{"ok", true}, {"value", nullptr}}},
        {"window.is_maximizable", json::object(), {{"ok", true}, {"value", true}}},
        {"window.is_maximized", json::object(), {{"ok", true}, {"value", false}}},
        {"window.is_fullscreen", {{"label", "other"}}, {{"ok", true}, {"value", false}}},
        {"window.is_visible", json::object(), {{"ok", true}, {"value", true}}},
        {"window.monitor_at",
         {{"x", 10}},
         {{"ok", false}, {"error", "window.monitor_at: argument \"y\" is missing"}}},
        {"window.title",
         {{"label", "gone"}},
         {{"ok", false}, {"error", "window.title: there is no window labelled \"gone\""}}},
        {"window.title",
         {{"label", 7}},
         {{"ok", false}, {"error", "window.title: argument \"label\" must be a string or null"}}},
        {"path.join", {{"parts", {"/a", "b", "c.txt"}}}, {{"ok", true}, {"value", "/a/b/c.txt"}}},
        {"path.basename", {{"path", "/a/b/c.txt"}}, {{"ok", true}, {"value", "c.txt"}}},
        {"path.normalize", {{"path", "/a/./b/../c"}}, {{"ok", true}, {"value", "/a/c"}}},
        {"path.join",
         {{"parts", "/a"}},
         {{"ok", false}, {"error", "path.join: argument \"parts\" must be a list of strings"}}},
        {"event.listen", {{"event", "saved"}}, {{"ok", true}, {"value", 1}}},
        {"event.emit",
         json::object(),
         {{"ok", false}, {"error", "event.emit: argument \"event\" is missing"}}},
        {"event.emit_to",
         {{"target", "nowhere"}, {"event", "saved"}},
         {{"ok", false}, {"error", "event.emit_to: there is no window labelled \"nowhere\""}}},
        {"event.emit", {{"event", "saved"}, {"payload", 1}}, {{"ok", true}, {"value", nullptr}}},
    };
    std::vector<std::string> granted;
    for (const auto& call : calls) granted.push_back(call.command);
    std::vector<json> outcomes(calls.size());
    std::size_t settled = 0;
    std::vector<std::string> handled;
    auto app = driver.build(
        Driver::context(granted),
        [&](App&, const Invocation& call, Reply reply) {
            // Core answers its own commands before this handler. Any command that does reach it
            // must be one of the driver's own driver_ commands, as checked at the end.
            handled.push_back(call.command);
            reply(nullptr);
        },
        open_windows({"main", "other"}));
    ASSERT_TRUE(app);
    // One call at a time, so the listener's id is known.
    std::function<void(std::size_t)> next = [&](std::size_t i) {
        // Each outcome callback starts the next row, which keeps the calls strictly one after
        // another. Passing the last row requests exit.
        if (i == calls.size()) return app->exit(0);
        driver.call_from_page(*app, "main", calls[i].command, calls[i].args,
                              [&, i](const json& outcome) {
                                  outcomes[i] = outcome;
                                  ++settled;
                                  next(i + 1);
                              });
    };
    driver.run(*app, [&](App& app, const RunEvent& event) {
        // The first call waits until the page in main can answer.
        if (event.kind == Kind::Ready) driver.when_page_ready(app, "main", [&] { next(0); });
    });
    // settled counts outcome callbacks, so a call that was never answered shows up here, before
    // the rows are compared.
    ASSERT_EQ(settled, calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(outcomes[i], calls[i].outcome) << calls[i].command << " " << calls[i].args;
    for (const auto& command : handled) EXPECT_TRUE(command.starts_with("driver_")) << command;
}

// Built-in items act through core: Quit ends through the exit path, own items reach the menu
// handler with their identifier.
TEST(Behaviour, MenuItemsReachTheHandlerAndQuitEndsThroughTheExitPath) {
    Driver driver;
    std::vector<std::string> activated;
    // Refresh has its own id. Quit is a predefined item, labelled with the product name, and acts
    // through core.
    Menu menu{{Submenu{"File",
                       {MenuItem{"refresh", "Refresh", true, "CmdOrCtrl+R"}, Separator{},
                        PredefinedItem{Predefined::Quit, {}}}}}};
    auto app = driver.build(Driver::context({}), {}, [&](App& app) -> Result<> {
        // The menu is set during setup, before any window exists.
        SK_TRY_VOID(
            app.set_menu(menu, [&](App&, std::string_view id) { activated.emplace_back(id); }));
        SK_TRY(app.create_window(window_options("main")));
        return {};
    });
    ASSERT_TRUE(app);
    int status = driver.run(*app, [&](App& app, const RunEvent& event) {
        if (event.kind != Kind::Ready) return;
        // Entries are found by their visible label. Quit must give the same exit path and status 0
        // as a plain exit, and must not reach the menu handler, which records only refresh.
        EXPECT_TRUE(driver.activate_menu_entry(app, "main", "Refresh"));
        EXPECT_TRUE(driver.activate_menu_entry(app, "main", "Quit Quenmar"));
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(activated, std::vector<std::string>{"refresh"});
    EXPECT_EQ(app_events(driver), kExitPath);
}

// Destroying a window is posted: the window stays until the loop gets to it, then leaves the
// list with a Destroyed event, and the application goes on with its other window.
TEST(Behaviour, DestroyIsPostedToTheLoop) {
    Driver driver;
    bool present_after_call = false;
    auto app = driver.build(Driver::context({}), {}, open_windows({"main", "other"}));
    ASSERT_TRUE(app);
    driver.run(*app, [&](App& app, const RunEvent& event) {
        if (event.kind == Kind::Ready) {
            // destroy returns success at once but only posts the work, so the label still resolves
            // right after the call.
            EXPECT_TRUE(app.window("other")->destroy());
            present_after_call = app.window("other") != nullptr;
        }
        // When other's Destroyed event arrives, only main is left. The test then exits itself,
        // because closing one of two windows does not end the app.
        if (event.kind == Kind::Window && event.window_label == "other" &&
            event.window_event.kind == WindowEvent::Kind::Destroyed) {
            EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
            app.exit(0);
        }
    });
    EXPECT_TRUE(present_after_call);
    EXPECT_EQ(app->window("other"), nullptr);
    EXPECT_EQ(app_events(driver), kExitPath);
}

}  // namespace
}  // namespace shellkit
