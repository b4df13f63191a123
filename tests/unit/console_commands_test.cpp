/*
 * Tests the console command handler as the page sees it. `call` builds an Invocation from a chosen
 * caller label, collects every reply the handler gives and wraps each in the page's ok/error JSON.
 * Each test runs in a fresh app from testing::run_app, then checks the reply and the window labels
 * the app holds. Opening decodes "utility" first and then the hints in a fixed order, and stops at
 * the first bad argument. Closing checks decoding, which utilities may close and whether the
 * window is open. Command names must match exactly.
 */
#include <gtest/gtest.h>

#include "console_commands.hpp"
#include "test_support.hpp"

namespace quenmar {
namespace {

using nlohmann::json;
namespace headless = shellkit::headless;
using Strings = std::vector<std::string>;

// What the page receives: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
json call(shellkit::App& app, const std::string& command, const json& args,
          const std::string& from = "console") {
    // Replies are collected rather than returned so that the check below catches a handler that
    // answers zero times or more than once.
    std::vector<json> replies;
    // The caller is remote (local false), has no page URL, and uses `from` as both its window and
    // webview label, so a test can speak as the Help page itself.
    shellkit::Invocation invocation{
        .command = command,
        .args = args,
        .caller = {.window_label = from, .webview_label = from, .page_url = "", .local = false}};
    handle_console_command(app, invocation, [&](std::expected<json, std::string> result) {
        replies.push_back(result ? json{{"ok", true}, {"value", *result}}
                                 : json{{"ok", false}, {"error", result.error()}});
    });
    EXPECT_EQ(replies.size(), 1u) << "answered exactly once";
    // With no reply this returns a null JSON value, which fails the caller's comparison instead of
    // indexing an empty vector.
    return replies.empty() ? json() : replies[0];
}

// Success replies of both commands carry a null value.
json ok() { return json{{"ok", true}, {"value", nullptr}}; }
json rejected(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

TEST(ConsoleCommandsTest, OpenDecodesItsArgumentsInOrder) {
    struct Case {
        const char* name;
        json args;
        json reply;
        std::string help_url;  // empty: no Help window
    };
    // The Help window's URL with no hints. Accepted hints are appended as parameters, e.g.
    // returnContext "review" and topic "keys" give base + "&from=review&topic=keys".
    const std::string base = "http://127.0.0.1:4317/help?mode=window";
    // Null hints count as absent, and unknown or snake_case keys are ignored. Hints with values
    // that are not accepted ("publish", "Keys") are dropped without error. The first badly typed
    // hint in decoding order is the one named, and "" and "console" are unknown utilities.
    const std::vector<Case> cases{
        {"only utility", {{"utility", "help"}}, ok(), base},
        {"hints null",
         {{"utility", "help"},
          {"returnContext", nullptr},
          {"section", nullptr},
          {"topic", nullptr}},
         ok(),
         base},
        {"all hints",
         {{"utility", "help"}, {"returnContext", "review"}, {"topic", "keys"}, {"extra", 1}},
         ok(),
         base + "&from=review&topic=keys"},
        {"snake-case key ignored", {{"utility", "help"}, {"return_context", "review"}}, ok(), base},
        {"dropped hints",
         {{"utility", "help"}, {"returnContext", "publish"}, {"topic", "Keys"}},
         ok(),
         base},
        {"utility a number",
         {{"utility", 5}},
         rejected("open_utility_window: argument \"utility\" must be a string"),
         ""},
        {"utility missing", json::object(),
         rejected("open_utility_window: argument \"utility\" is missing"),
         ""},
        {"utility null",
         {{"utility", nullptr}},
         rejected("open_utility_window: argument \"utility\" is missing"),
         ""},
        {"first bad hint named",
         {{"utility", "help"}, {"returnContext", 5}, {"topic", true}},
         rejected("open_utility_window: argument \"returnContext\" must be a string or null"),
         ""},
        {"bad topic after good hints",
         {{"utility", "help"}, {"section", "storage"}, {"topic", {1}}},
         rejected("open_utility_window: argument \"topic\" must be a string or null"),
         ""},
        {"empty utility", {{"utility", ""}}, rejected("Unknown Vorlane utility window."), ""},
        {"the console", {{"utility", "console"}}, rejected("Unknown Vorlane utility window."), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app per case keeps a Help window opened by one case from showing up in the next.
        testing::run_app([&](shellkit::App& app) {
            EXPECT_EQ(call(app, "open_utility_window", c.args), c.reply);
            auto help = app.window("help");
            // A missing Help window compares as the empty string, which is what rejecting cases
            // expect.
            EXPECT_EQ(help ? help->url().value() : "", c.help_url);
            if (c.help_url.empty()) {
                // A rejected open leaves the console as the only window.
                EXPECT_EQ(app.window_labels(), Strings{"console"});
            }
        });
    }
}

TEST(ConsoleCommandsTest, CloseFromTheHelpPageThenAgain) {
    testing::run_app([&](shellkit::App& app) {
        ASSERT_EQ(call(app, "open_utility_window", {{"utility", "help"}}), ok());
        // The close comes from the Help page's own label.
        EXPECT_EQ(call(app, "close_utility_window", {{"utility", "help"}}, "help"), ok());
        // The headless runtime is drained before the labels are checked, so the close has taken
        // effect.
        headless::runtime(app).drain();
        EXPECT_EQ(app.window_labels(), Strings{"console"});
        // A second close of the same window is an error reply, not a silent success.
        EXPECT_EQ(call(app, "close_utility_window", {{"utility", "help"}}, "help"),
                  rejected("The help window is already closed."));
    });
}

TEST(ConsoleCommandsTest, CloseRefusesWhatItCannotDecodeOrClose) {
    testing::run_app([&](shellkit::App& app) {
        EXPECT_EQ(call(app, "close_utility_window", json::object()),
                  rejected("close_utility_window: argument \"utility\" is missing"));
        EXPECT_EQ(call(app, "close_utility_window", {{"utility", 1.5}}),
                  rejected("close_utility_window: argument \"utility\" must be a string"));
        // "" and "console" share one rejection. "settings" passes that check and fails only
        // because no such window is open.
        EXPECT_EQ(call(app, "close_utility_window", {{"utility", ""}}),
                  rejected("Only a Vorlane utility window can use Done."));
        EXPECT_EQ(call(app, "close_utility_window", {{"utility", "console"}}),
                  rejected("Only a Vorlane utility window can use Done."));
        EXPECT_EQ(call(app, "close_utility_window", {{"utility", "settings"}}),
                  rejected("The settings window is already closed."));
        EXPECT_EQ(app.window_labels(), Strings{"console"});
    });
}

TEST(ConsoleCommandsTest, OtherNamesAreNotTheShells) {
    testing::run_app([&](shellkit::App& app) {
        // Names differing only in case, a trailing space or hyphens are all unknown. The message
        // quotes the name verbatim, so the empty name gives "command  not found".
        for (const char* name :
             {"Open_utility_window", "open_utility_window ", "open-utility-window", ""})
            EXPECT_EQ(call(app, name, {{"utility", "help"}}),
                      rejected("command " + std::string(name) + " not found"));
        EXPECT_EQ(app.window_labels(), Strings{"console"});
    });
}

}  // namespace
}  // namespace quenmar
