#include <gtest/gtest.h>

#include "shellkit/permissions.hpp"

namespace shellkit {
namespace {

TEST(PermissionsTest, AllowsOnlyGrantedWindowsAndOrigins) {
    const std::vector<std::string> windows{"console", "help", "settings"};
    CommandTable table{{"open_utility_window",
                        {Grant{.local = true, .windows = windows},
                         Grant{.remote_pattern = "http://127.0.0.1:*", .windows = windows}}}};
    struct Case {
        std::string window, url;
        bool local, allowed;
    } cases[] = {
        {"settings", "http://127.0.0.1:4711/setup?mode=window#x", false, true},
        {"console", "http://127.0.0.1/", false, true},
        {"help", "shellkit://localhost/index.html", true, true},
        {"startup-error", "shellkit://localhost/startup-error.html", true, false},
        {"Settings", "http://127.0.0.1:4711/", false, false},
        {"console", "http://localhost:4711/", false, false},
        {"console", "https://127.0.0.1:4711/", false, false},
        {"console", "http://127.0.0.1.evil.example/", false, false},
        {"console", "http://127.0.0.1:80@evil.example/", false, false},
        {"console", "http://evil.example/?http://127.0.0.1:1/", false, false},
        {"console", "not a url", false, false},
    };
    for (const auto& c : cases) {
        auto result =
            check_command(table, "open_utility_window", {c.window, c.window, c.url, c.local});
        EXPECT_EQ(result.has_value(), c.allowed) << c.window << " " << c.url;
    }
    auto unknown = check_command(table, "plugin:dialog|open",
                                 {"console", "console", "http://127.0.0.1:1/", false});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text.find("plugin:dialog|open not allowed"), 0u);
}

}  // namespace
}  // namespace shellkit
