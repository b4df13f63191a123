// How the shared behaviour cases reach a backend. The same cases are compiled once against the
// headless backend and once against GTK on a virtual display, each with its own driver, so a
// difference between the backends is a failing test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shellkit/app.hpp"

namespace shellkit::testing {

// The outcome of a page's call as the page sees it: {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}.
using Settled = std::function<void(const nlohmann::json&)>;

class Driver {
  public:
    // A context with one embedded page, "index.html", whose calls of these commands are granted
    // to local pages in the window "main".
    static Context context(const std::vector<std::string>& commands);

    // Builds the application on this driver's backend. The driver answers its own commands
    // around the handler.
    std::unique_ptr<App> build(Context context, CommandHandler handler, SetupHook setup);
    // Runs the loop, recording every run event; a stuck run ends after a minute with status 99.
    int run(App& app, RunEventCallback also = {});
    // Calls `then` once the page in the window can call commands.
    void when_page_ready(App& app, const std::string& window, std::function<void()> then);
    // The page in the window calls a command.
    void call_from_page(App& app, const std::string& window, const std::string& command,
                        const nlohmann::json& args, Settled settled);
    // The user activates the menu entry with this label in the window's menu.
    bool activate_menu_entry(App& app, const std::string& window, std::string_view label);

    std::vector<RunEvent> events;

  private:
    // What this driver's backend needs in every context besides the cases' own commands.
    static void prepare(Context& context);

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace shellkit::testing
