/*
 * Drives a GTK-backed app for behaviour tests by serving a small embedded page whose script
 * invokes 'driver_ready' once it has loaded, and by routing calls made from the page back to test
 * callbacks. prepare installs the page, its content security policy and grants for the two driver
 * commands. build creates the State shared by the command handler and the other methods, so it
 * must run before when_page_ready or call_from_page. call_from_page has the page invoke a command,
 * and the page reports the settled promise through 'driver_settled' under a numeric call id.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <deque>
#include <map>

#include "../driver.hpp"
#include "../support/test_pages.hpp"
#include "gtk_test_support.hpp"

namespace shellkit::testing {

using nlohmann::json;

namespace {

// The page tells the driver when it can call commands, and hands every settled call back.
constexpr char kPage[] =
    "<!doctype html><html><head><title>behaviour</title><script src=\"/page.js\"></script>"
    "</head><body></body></html>";
constexpr char kPageScript[] =
    "window.addEventListener('load', () => __SHELLKIT__.core.invoke('driver_ready', {}));";


// Each compressed asset is kept in a deque, whose emplace_back leaves existing elements in place,
// so the returned references stay valid; every call adds a new entry, even for the same text.
const std::vector<std::uint8_t>& compressed(std::string_view text) {
    static std::deque<std::vector<std::uint8_t>> kept;
    return kept.emplace_back(brotli(text));
}

}  // namespace

struct Driver::State {
    // Callbacks queued per window label until that window's page invokes driver_ready.
    std::map<std::string, std::vector<std::function<void()>>> waiting;
    std::map<std::string, bool> ready;
    // Pending page calls by id; an entry is removed when its settled report arrives.
    std::map<int, Settled> calls;
    int next_call = 0;
};

// The page that tells the driver when it can call commands, and the driver's own commands.
void Driver::prepare(Context& context) {
    // Only same-origin resources may load, which is why the script is served as /page.js and not
    // written inline.
    context.security.csp = "default-src 'self'";
    context.assets = {{"/index.html", "text/html", compressed(kPage)},
                      {"/page.js", "text/javascript", compressed(kPageScript)}};
    // Both driver commands are granted only to local content in the window labelled main.
    for (const char* command : {"driver_ready", "driver_settled"})
        context.commands[command] = {Grant{.local = true, .windows = {"main"}}};
}

std::unique_ptr<App> Driver::build(Context context, CommandHandler handler, SetupHook setup) {
    state_ = std::make_shared<State>();
    Builder builder;
    builder.on_setup(std::move(setup));
    // The lambda holds its own shared_ptr to State, so it keeps that State even if a later build
    // replaces state_.
    builder.on_command([state = state_, handler](App& app, const Invocation& call, Reply reply) {
        const std::string& window = call.caller.window_label;
        if (call.command == "driver_ready") {
            reply(nullptr);
            state->ready[window] = true;
            // The queue is swapped out before its callbacks run, so each runs once and the
            // window's entry is left empty.
            for (auto& then : std::exchange(state->waiting[window], {})) then();
        } else if (call.command == "driver_settled") {
            reply(nullptr);
            // A report with no call id looks up 0, which is never issued because ids start at 1,
            // so it is dropped like any unknown id.
            auto found = state->calls.find(call.args.value("call", 0));
            if (found == state->calls.end()) return;
            json outcome = call.args;
            // The test callback gets only ok with value or error, not the driver's id.
            outcome.erase("call");
            // The callback is moved out and its entry erased before it runs, so it may start
            // further calls that change the map.
            auto settled = std::move(found->second);
            state->calls.erase(found);
            settled(outcome);
        } else if (handler) {
            // Every other command goes to the test's handler, which takes over the reply.
            handler(app, call, std::move(reply));
        }
    });
    auto app = builder.build(std::move(context));
    EXPECT_TRUE(app) << app.error().text;
    return app ? std::move(*app) : nullptr;
}

int Driver::run(App& app, RunEventCallback also) {
    return testing::run_with_time_limit(app, [this, also](App& app, const RunEvent& event) {
        events.push_back(event);
        if (also) also(app, event);
    });
}

void Driver::when_page_ready(App&, const std::string& window, std::function<void()> then) {
    if (state_->ready[window])
        then();
    else
        state_->waiting[window].push_back(std::move(then));
}

void Driver::call_from_page(App& app, const std::string& window, const std::string& command,
                            const json& args, Settled settled) {
    // Pre-increment makes the first id 1.
    int id = ++state_->next_call;
    state_->calls[id] = std::move(settled);
    std::string call = std::to_string(id);
    // json(command).dump() yields a quoted, escaped string literal and args.dump() a JSON object,
    // and both read as JavaScript expressions.
    std::string script = "__SHELLKIT__.core.invoke(" + json(command).dump() + ", " + args.dump() +
                         ").then((value) => __SHELLKIT__.core.invoke('driver_settled', { call: " +
                         call +
                         ", ok: true, value }), (error) => "
                         "__SHELLKIT__.core.invoke('driver_settled', { call: " +
                         call + ", ok: false, error }));";
    EXPECT_TRUE(app.window(window)->eval(script));
}

bool Driver::activate_menu_entry(App&, const std::string& window, std::string_view label) {
    // Shell windows in these tests are titled by their label.
    return activate_menu_item(window, label);
}

}  // namespace shellkit::testing
