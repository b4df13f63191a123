// Desktop notifications from the console: granted to the console's own origin only, and a
// notification the user activates brings its window forward.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quenmar {
namespace {

namespace headless = shellkit::headless;
using Strings = std::vector<std::string>;

TEST(NotificationsTest, OnlyTheConsolesOwnOriginIsGranted) {
    testing::run_app([&](shellkit::App& app) {
        auto& console = headless::window(app.window("console"));
        EXPECT_TRUE(console.request_notifications());
        console.set_url("http://127.0.0.1:4317/review?clip=3#marks");
        EXPECT_TRUE(console.request_notifications());
        for (const char* elsewhere : {"http://localhost:4317/", "http://127.0.0.1:4318/",
                                      "https://127.0.0.1:4317/", "about:blank"}) {
            console.set_url(elsewhere);
            EXPECT_FALSE(console.request_notifications()) << elsewhere;
        }
    });
}

// A service that started again listens on another port: the console's own origin moves with
// the page the console is asked to load, and the old one is a stranger's.
TEST(NotificationsTest, TheOwnOriginFollowsThePageTheConsoleIsAskedToShow) {
    testing::run_app([&](shellkit::App& app) {
        auto console_handle = app.window("console");
        auto& console = headless::window(console_handle);
        ASSERT_TRUE(console_handle->load(shellkit::ExternalUrl{"http://127.0.0.1:4400/"}));
        EXPECT_TRUE(console.request_notifications());
        console.set_url("http://127.0.0.1:4317/");
        EXPECT_FALSE(console.request_notifications());
        // A page of its own that the console shows while the service is away is its own too.
        ASSERT_TRUE(console_handle->load(shellkit::EmbeddedPage{"console-stopped.html"}));
        console.set_url("http://127.0.0.1:4400/");
        EXPECT_FALSE(console.request_notifications());
    });
}

TEST(NotificationsTest, AnActivatedNotificationBringsTheConsoleForward) {
    testing::run_app(
        [&](shellkit::App& app) {
            auto& console = headless::window(app.window("console"));
            auto& other = headless::window(app.window("help"));
            ASSERT_TRUE(console.minimize());
            ASSERT_TRUE(other.focus());
            EXPECT_FALSE(console.focused);
            console.calls.clear();
            console.activate_notification();
            EXPECT_EQ(console.calls, (Strings{"unminimize", "focus"}));
            EXPECT_FALSE(console.minimized);
            EXPECT_TRUE(console.focused);
            EXPECT_FALSE(other.focused);
        },
        {"console", "help"});
}

}  // namespace
}  // namespace quenmar
