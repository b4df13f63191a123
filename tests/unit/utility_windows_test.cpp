/*
 * Unit tests for the utility-window functions: form encoding, address rewriting, and presenting,
 * opening and closing the Settings and Help windows. Most tests go through testing::run_app, which
 * builds the application on the headless backend, opens the listed windows (a "console" at
 * kConsoleUrl by default) and runs the body once the loop is ready. Headless windows record each
 * step in `calls`, and setting a flag in the runtime's `faults` makes that step fail with an
 * "(injected)" error. Closing posts the destroy to the loop, so tests drain the runtime before
 * they check which windows remain.
 */
#include <gtest/gtest.h>

#include "menu.hpp"
#include "shell.hpp"
#include "test_support.hpp"
#include "utility_windows.hpp"

namespace quenmar {
namespace {

namespace headless = shellkit::headless;
using Strings = std::vector<std::string>;
using std::nullopt;

// A space becomes '+', and letters, digits and "*-._" pass through, while '~', '!', quotes and
// parentheses are percent-encoded. Non-ASCII text is encoded byte by byte from UTF-8 ("é" gives
// %C3%A9). No pairs give an empty string, but one empty pair still gives "=".
TEST(AddressTest, FormEncodingFollowsTheFormSerializer) {
    EXPECT_EQ(form_urlencode({{"mode", "window"}, {"topic", "data-recovery"}}),
              "mode=window&topic=data-recovery");
    EXPECT_EQ(form_urlencode({{"a b", "c&d=e"}, {"x", "*-._~!'()"}, {"é", "/?#+%"}}),
              "a+b=c%26d%3De&x=*-._%7E%21%27%28%29&%C3%A9=%2F%3F%23%2B%25");
    EXPECT_EQ(form_urlencode({}), "");
    EXPECT_EQ(form_urlencode({{"", ""}}), "=");
}

// Scheme case, userinfo, bracketed IPv6 hosts, the port and any fragment are kept, while the old
// path and query are dropped. A '?' that follows '#' belongs to the fragment, so it stays there.
// An empty fragment "#" survives, but an empty query "?" does not.
TEST(AddressTest, PathAndQueryAreReplacedTheRestIsKept) {
    struct Case {
        std::string url;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:4317/", "http://127.0.0.1:4317/help?q=1"},
        {"http://127.0.0.1:4317/review?clip=3&x=y", "http://127.0.0.1:4317/help?q=1"},
        {"http://127.0.0.1:4317/review?clip=3#marks", "http://127.0.0.1:4317/help?q=1#marks"},
        {"http://127.0.0.1:4317/a/b#", "http://127.0.0.1:4317/help?q=1#"},
        {"http://127.0.0.1:4317#top?not-a-query", "http://127.0.0.1:4317/help?q=1#top?not-a-query"},
        {"http://user:pw@127.0.0.1:4317/x", "http://user:pw@127.0.0.1:4317/help?q=1"},
        {"http://[::1]:4317/x?y", "http://[::1]:4317/help?q=1"},
        {"https://example.test", "https://example.test/help?q=1"},
        {"HTTP://127.0.0.1:4317/", "HTTP://127.0.0.1:4317/help?q=1"},
        {"http://127.0.0.1:4317?", "http://127.0.0.1:4317/help?q=1"},
    };
    // Streaming the input URL labels whichever case fails.
    for (const Case& c : cases)
        EXPECT_EQ(replace_path_and_query(c.url, "/help", "q=1").value(), c.expected) << c.url;
}

// Refused inputs: empty text, a bare path, a host without a scheme, a scheme starting with a digit
// or containing a space, a scheme with nothing after it, userinfo with an empty host, and a
// missing scheme.
TEST(AddressTest, TextThatIsNotAnAbsoluteUrlIsRefused) {
    for (const char* url : {"", "/help", "127.0.0.1:4317/", "1http://x/", "ht tp://x/", "http://",
                            "http://user@:80/", "://x"})
        EXPECT_FALSE(replace_path_and_query(url, "/help", "q=1")) << url;
}

// A Settings and a Help window as they are created, and the console they came from.
TEST(PresentTest, CreatesEachKindWithItsPageTitleAndSizes) {
    // run_app opens only the console here, so both utility windows are created fresh. The three
    // Help hints appear in from, section, topic order after mode=window.
    testing::run_app([&](shellkit::App& app) {
        ASSERT_TRUE(present_utility_window(app, "settings", nullopt, nullopt, nullopt));
        ASSERT_TRUE(present_utility_window(app, "help", "review", "storage", "keys"));
        const auto& settings = headless::window(app.window("settings"));
        EXPECT_EQ(settings.options().title, "Quenmar Settings");
        EXPECT_EQ(std::get<shellkit::ExternalUrl>(settings.options().content).url,
                  "http://127.0.0.1:4317/setup?mode=window");
        EXPECT_EQ(settings.options().inner_size.width, 980);
        EXPECT_EQ(settings.options().inner_size.height, 760);
        EXPECT_EQ(settings.options().min_inner_size->width, 720);
        EXPECT_EQ(settings.options().min_inner_size->height, 540);
        // Settings can be neither minimized nor maximized, while Help allows both.
        EXPECT_EQ(settings.options().minimizable, shellkit::Minimizable::No);
        EXPECT_EQ(settings.options().maximizable, shellkit::Maximizable::No);

        const auto& help = headless::window(app.window("help"));
        EXPECT_EQ(help.options().title, "Quenmar Help");
        EXPECT_EQ(std::get<shellkit::ExternalUrl>(help.options().content).url,
                  "http://127.0.0.1:4317/help?mode=window&from=review&section=storage&topic=keys");
        EXPECT_EQ(help.options().inner_size.width, 1040);
        EXPECT_EQ(help.options().inner_size.height, 780);
        EXPECT_EQ(help.options().min_inner_size->width, 760);
        EXPECT_EQ(help.options().min_inner_size->height, 560);
        EXPECT_EQ(help.options().minimizable, shellkit::Minimizable::Yes);
        EXPECT_EQ(help.options().maximizable, shellkit::Maximizable::Yes);
        EXPECT_TRUE(help.focused);
        // A window that has just been created is only focused, with no show or unminimize step.
        EXPECT_EQ(help.calls, Strings{"focus"});
    });
}

// Presenting an existing window again, even with different hints, only brings it forward: it is
// not navigated, reloaded or duplicated.
TEST(PresentTest, AnOpenWindowIsBroughtForwardWithoutNavigatingIt) {
    testing::run_app([&](shellkit::App& app) {
        ASSERT_TRUE(present_utility_window(app, "help", nullopt, nullopt, nullopt));
        auto& help = headless::window(app.window("help"));
        ASSERT_TRUE(help.minimize());
        // Clearing the record keeps only the second presentation's calls for the comparison.
        help.calls.clear();
        ASSERT_TRUE(present_utility_window(app, "help", "review", nullopt, "keys"));
        EXPECT_EQ(help.calls, (Strings{"show", "unminimize", "focus"}));
        EXPECT_FALSE(help.minimized);
        EXPECT_TRUE(help.focused);
        EXPECT_EQ(help.url().value(), "http://127.0.0.1:4317/help?mode=window");
        EXPECT_EQ(help.reloads, 0);
        EXPECT_EQ(app.window_labels(), (Strings{"console", "help"}));
    });
}

// The utility address is built from the console's current address, so the console's query is
// replaced and its fragment is carried after the new query.
TEST(PresentTest, TheConsolesQueryGoesAndItsFragmentStays) {
    testing::run_app([&](shellkit::App& app) {
        headless::window(app.window("console"))
            .set_url("http://127.0.0.1:4317/review?clip=3#marks");
        ASSERT_TRUE(present_utility_window(app, "settings", nullopt, "identity", nullopt));
        EXPECT_EQ(app.window("settings")->url().value(),
                  "http://127.0.0.1:4317/setup?mode=window&section=identity#marks");
    });
}

// The zoom-in step runs before Help exists, and the new window still reports zoom 1.0 with no
// "zoom" call recorded.
TEST(PresentTest, ANewWindowStartsAtTheDefaultZoom) {
    testing::run_app([&](shellkit::App& app) {
        ASSERT_TRUE(apply_zoom(app, "zoom-in", nullopt));
        ASSERT_TRUE(present_utility_window(app, "help", nullopt, nullopt, nullopt));
        auto& help = headless::window(app.window("help"));
        EXPECT_EQ(help.zoom, 1.0);
        EXPECT_EQ(std::ranges::count(help.calls, "zoom"), 0);
    });
}

// Each case sets up one failure and checks the error text and which windows remain. Label matching
// is exact, so "Settings" and the empty label are refused, and so is "console".
TEST(PresentTest, EveryFailureIsReportedWithItsText) {
    struct Case {
        const char* name;
        std::function<void(shellkit::App&)> arrange;
        std::string label;
        std::string error;
        Strings windows_after;
    };
    // Turns a pointer to one of the Faults flags into an arrange step that sets that flag on the
    // app's runtime.
    auto fault = [](bool headless::Faults::*which) {
        return [which](shellkit::App& app) { headless::runtime(app).faults.*which = true; };
    };
    const std::vector<Case> cases{
        {"unknown label", {}, "console", "Unknown Vorlane utility window.", {"console"}},
        {"labels are case-sensitive",
         {},
         "Settings",
         "Unknown Vorlane utility window.",
         {"console"}},
        {"empty label", {}, "", "Unknown Vorlane utility window.", {"console"}},
        {"no console",
         [](shellkit::App& app) { headless::window(app.window("console")).destroy(); },
         "help",
         "Quenmar's main window is unavailable",
         {}},
        {"console address unreadable",
         fault(&headless::Faults::url),
         "help",
         "url failed (injected)",
         {"console"}},
        {"console address not a URL",
         [](shellkit::App& app) { headless::window(app.window("console")).set_url("about"); },
         "help",
         "the main window's address `about` is not a valid URL: relative URL without a base",
         {"console"}},
        {"creation fails",
         fault(&headless::Faults::create_window),
         "settings",
         "window creation failed (injected)",
         {"console"}},
        {"focus of the new window fails",
         fault(&headless::Faults::focus),
         "settings",
         "focus failed (injected)",
         {"console", "settings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::run_app([&](shellkit::App& app) {
            // A window that keeps the application alive when the console goes.
            ASSERT_TRUE(app.create_window({.label = "keeper",
                                           .content = shellkit::EmbeddedPage{"index.html"},
                                           .title = "keeper"}));
            // An empty std::function means the case needs no setup.
            if (c.arrange) c.arrange(app);
            auto result = present_utility_window(app, c.label, nullopt, nullopt, nullopt);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, c.error);
            Strings expected = c.windows_after;
            // The keeper goes in at index 1, or at index 0 when the list is empty. For example,
            // {"console", "settings"} becomes {"console", "keeper", "settings"}, and the
            // no-console case becomes {"keeper"}. A failed focus leaves the new settings window
            // open.
            expected.insert(expected.begin() + (expected.empty() ? 0 : 1), "keeper");
            EXPECT_EQ(app.window_labels(), expected);
        });
    }
}

// Each case fails one step on an already open window. The recorded calls end at the failing step,
// which shows that no later step runs.
TEST(PresentTest, AFailingStepOnAnOpenWindowStopsTheLaterOnes) {
    struct Case {
        bool headless::Faults::*fault;
        Strings calls;
        std::string error;
    };
    const std::vector<Case> cases{
        {&headless::Faults::show, {"show"}, "show failed (injected)"},
        {&headless::Faults::unminimize, {"show", "unminimize"}, "unminimize failed (injected)"},
        {&headless::Faults::focus, {"show", "unminimize", "focus"}, "focus failed (injected)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        testing::run_app([&](shellkit::App& app) {
            // The first presentation runs before any fault is set, so the window exists and the
            // second call takes the open-window path.
            ASSERT_TRUE(present_utility_window(app, "settings", nullopt, nullopt, nullopt));
            auto& settings = headless::window(app.window("settings"));
            settings.calls.clear();
            headless::runtime(app).faults.*c.fault = true;
            auto result = present_utility_window(app, "settings", nullopt, nullopt, nullopt);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, c.error);
            EXPECT_EQ(settings.calls, c.calls);
        });
    }
}

// Each hint is checked alone against its allowed values, using an exact, case-sensitive match. A
// hint that does not match is dropped and the others are kept. For example, topic "Keys" is
// dropped while from=review stays. Empty strings, trailing spaces and embedded '&' are all
// dropped.
TEST(OpenTest, HintsOutsideTheirListsAreDropped) {
    struct Case {
        std::string utility;
        std::optional<std::string> from, section, topic;
        std::string url;
    };
    const std::string base = "http://127.0.0.1:4317";
    const std::vector<Case> cases{
        {"help", "review", nullopt, "keys", base + "/help?mode=window&from=review&topic=keys"},
        {"help", "review", nullopt, "Keys", base + "/help?mode=window&from=review"},
        {"help", "publish", nullopt, "keys", base + "/help?mode=window&topic=keys"},
        {"help", "", "", "", base + "/help?mode=window"},
        {"help", "deliver", "machine", "deliver-handoff",
         base + "/help?mode=window&from=deliver&section=machine&topic=deliver-handoff"},
        {"settings", "library", "recovery", "privacy",
         base + "/setup?mode=window&from=library&section=recovery&topic=privacy"},
        {"settings", "Ingest", "storage ", "keys&x=1", base + "/setup?mode=window"},
        {"settings", "ingest", "Storage", nullopt, base + "/setup?mode=window&from=ingest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        testing::run_app([&](shellkit::App& app) {
            ASSERT_TRUE(open_utility_window(app, c.utility, c.from, c.section, c.topic));
            EXPECT_EQ(app.window(c.utility)->url().value(), c.url);
        });
    }
    // Opening goes through the same label check as presenting, so the console is refused.
    testing::run_app([&](shellkit::App& app) {
        auto result = open_utility_window(app, "console", "review", nullopt, nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "Unknown Vorlane utility window.");
    });
}

// Closing brings the console forward with show then focus before the utility window goes. The
// destroy is only queued, so the window still exists until the drain. After that, a second close
// is refused.
TEST(CloseTest, TheConsoleComesForwardThenTheUtilityWindowGoes) {
    testing::run_app([&](shellkit::App& app) {
        ASSERT_TRUE(present_utility_window(app, "help", nullopt, nullopt, nullopt));
        auto& console = headless::window(app.window("console"));
        console.calls.clear();
        ASSERT_TRUE(close_utility_window(app, "help"));
        EXPECT_EQ(console.calls, (Strings{"show", "focus"}));
        EXPECT_TRUE(console.focused);
        EXPECT_NE(app.window("help"), nullptr) << "the destroy request is posted";
        headless::runtime(app).drain();
        EXPECT_EQ(app.window_labels(), Strings{"console"});

        auto again = close_utility_window(app, "help");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text, "The help window is already closed.");
    });
}

// Only "settings" is opened, so there is no console to bring forward. The keeper keeps the
// application alive after settings goes.
TEST(CloseTest, WithoutAConsoleTheUtilityWindowStillGoes) {
    testing::run_app(
        [&](shellkit::App& app) {
            ASSERT_TRUE(app.create_window({.label = "keeper",
                                           .content = shellkit::EmbeddedPage{"index.html"},
                                           .title = "keeper"}));
            ASSERT_TRUE(close_utility_window(app, "settings"));
            headless::runtime(app).drain();
            EXPECT_EQ(app.window_labels(), Strings{"keeper"});
        },
        {"settings"});
}

// Covers refused labels, a window that is already closed, console show or focus failures, and a
// loop that takes no more work. In every case the utility window stays open.
TEST(CloseTest, RefusalsAndFailuresLeaveTheUtilityWindowOpen) {
    struct Case {
        const char* name;
        std::string utility;
        bool headless::Faults::*fault;
        std::string error;
    };
    const std::vector<Case> cases{
        {"the console is no utility window", "console", nullptr,
         "Only a Vorlane utility window can use Done."},
        {"empty", "", nullptr, "Only a Vorlane utility window can use Done."},
        {"case-sensitive", "Help", nullptr, "Only a Vorlane utility window can use Done."},
        {"not open", "settings", nullptr, "The settings window is already closed."},
        {"console cannot be shown", "help", &headless::Faults::show, "show failed (injected)"},
        {"console cannot be focused", "help", &headless::Faults::focus, "focus failed (injected)"},
        {"the loop takes no more work", "help", &headless::Faults::dead_loop,
         "the event loop is no longer running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::run_app(
            [&](shellkit::App& app) {
                // A null fault pointer means the case is a refusal, with nothing injected.
                if (c.fault) headless::runtime(app).faults.*c.fault = true;
                auto result = close_utility_window(app, c.utility);
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().text, c.error);
                // Clearing dead_loop lets the drain run anything that was queued. Both windows
                // still being present shows that none of these paths queued a destroy.
                headless::runtime(app).faults.dead_loop = false;
                headless::runtime(app).drain();
                EXPECT_EQ(app.window_labels(), (Strings{"console", "help"}));
            },
            {"console", "help"});
    }
}

}  // namespace
}  // namespace quenmar
