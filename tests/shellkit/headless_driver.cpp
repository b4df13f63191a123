/*
 * Implements the same Driver interface against the headless backend, with no real page. Readiness
 * is simulated by posting the callback to the app, and calls go straight into the window's bridge,
 * as a page would send them. Replies arrive as bridge scripts, which the installed hook parses and
 * matches to the waiting callback by a string id. build creates the shared State, so it must run
 * before call_from_page.
 */
#include "driver.hpp"

#include <map>

#include "shellkit/bridge.hpp"
#include "shellkit/headless.hpp"

namespace shellkit::testing {

using nlohmann::json;

struct Driver::State {
    int next_call = 0;
    std::map<std::string, Settled> calls;
};

// Nothing to prepare, since no page or driver commands are served here.
void Driver::prepare(Context&) {}

std::unique_ptr<App> Driver::build(Context context, CommandHandler handler, SetupHook setup) {
    state_ = std::make_shared<State>();
    Builder builder;
    // The handler and setup go straight to the builder; no commands are intercepted.
    builder.on_command(std::move(handler)).on_setup(std::move(setup));
    auto app = builder.build(std::move(context));
    return app ? std::move(*app) : nullptr;
}

int Driver::run(App& app, RunEventCallback also) {
    return app.run([this, also](App& app, const RunEvent& event) {
        events.push_back(event);
        if (also) also(app, event);
    });
}

void Driver::when_page_ready(App& app, const std::string&, std::function<void()> then) {
    (void)app.post(std::move(then));
}

void Driver::call_from_page(App& app, const std::string& window, const std::string& command,
                            const json& args, Settled settled) {
    auto& page = headless::window(app.window(window));
    // Ids are strings such as "behaviour:1", counted afresh after each build.
    std::string id = "behaviour:" + std::to_string(++state_->next_call);
    state_->calls[id] = std::move(settled);
    // The page's side of a reply: the relay hands the script's message to the waiting call.
    page.on_bridge_script = [state = state_](std::string_view script) {
        const std::string_view prefix = "window.__shellkitRelay.deliver('shellkit:reply', ";
        if (!script.starts_with(prefix)) return;
        // The slice between the prefix and the last two characters is taken to be a JSON string
        // literal whose content is itself the reply object, hence the two parses.
        std::string_view literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
        json reply = json::parse(json::parse(literal).get<std::string>());
        auto found = state->calls.find(reply["id"].get<std::string>());
        if (found == state->calls.end()) return;
        auto settled = std::move(found->second);
        state->calls.erase(found);
        reply.erase("id");
        settled(reply);
    };
    // The message is the id, a newline, then a JSON body holding cmd and args.
    page.send_from_page(id + "\n" + json{{"cmd", command}, {"args", args}}.dump());
}

bool Driver::activate_menu_entry(App& app, const std::string& window, std::string_view label) {
    auto handle = app.window(window);
    // False when no window has this label.
    return handle && headless::window(handle).activate_menu_entry(label);
}

}  // namespace shellkit::testing
