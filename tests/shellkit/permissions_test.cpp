/*
 * Tests the permission rules through their public calls. check_command decides whether a caller
 * may run a named command under a CommandTable of grants; a caller is a window label, a webview
 * label, the page URL and a local flag. url_origin splits a URL into scheme, host and port, and
 * is_local_page recognises the shell's own embedded pages. may_notify compares a page's origin
 * with the window's own. Each test builds its table or URLs inline and runs a table of cases,
 * printing the offending window and URL when an expectation fails.
 */
#include <gtest/gtest.h>

#include "shellkit/permissions.hpp"

namespace shellkit {
namespace {

// Window labels that every grant in these tests names. Labels match exactly, so "Settings" and
// "console " with a trailing space fall outside the list in the cases below.
const std::vector<std::string> kWindows{"console", "help", "settings"};

// One command with two grants over the same windows: one for local pages and one for pages whose
// URL fits the loopback pattern. The * takes any port or none, as the 1, 65535 and bare-host rows
// show, but not 99999 or "4711x".
CommandTable loopback_table() {
    return {{"open_utility_window",
             {Grant{.local = true, .windows = kWindows},
              Grant{.remote_pattern = "http://127.0.0.1:*", .windows = kWindows}}}};
}

TEST(PermissionsTest, AllowsOnlyGrantedWindowsAndOrigins) {
    // Each row pairs a window label with the URL the page calls from. The expected answer depends
    // on both, because only the local grant and the loopback pattern can match.
    struct Case {
        std::string window, url;
        bool allowed;
    } cases[] = {
        {"settings", "http://127.0.0.1:4711/setup?mode=window#x", true},
        {"settings", "http://127.0.0.1:1/", true},
        {"settings", "http://127.0.0.1:65535/a/b/../c?q=http://localhost/#frag", true},
        {"console", "http://127.0.0.1/", true},
        {"console", "HTTP://127.0.0.1:80/", true},
        {"help", "shellkit://localhost/index.html", true},
        {"startup-error", "shellkit://localhost/startup-error.html", false},
        {"Settings", "http://127.0.0.1:4711/", false},
        {"console ", "http://127.0.0.1:4711/", false},
        {"", "http://127.0.0.1:4711/", false},
        {"settings", "http://localhost:4711/", false},
        {"console", "https://127.0.0.1:4711/", false},
        {"console", "ws://127.0.0.1:4711/", false},
        {"console", "http://127.0.0.2:4711/", false},
        {"console", "http://[::1]:4711/", false},
        {"console", "http://127.0.0.1.evil.example/", false},
        {"console", "http://127.0.0.1:80@evil.example/", false},
        {"console", "http://evil.example/?http://127.0.0.1:1/", false},
        {"console", "http://evil.example#http://127.0.0.1:1/", false},
        {"console", "http://127.0.0.1:4711x/", false},
        {"console", "http://127.0.0.1:99999/", false},
        {"console", "shellkit://evil.example/index.html", false},
        {"console", "shellkit://localhost:1/index.html", false},
        {"console", "file:///etc/passwd", false},
        {"console", "about:blank", false},
        {"console", "not a url", false},
        {"console", "", false},
    };
    const CommandTable table = loopback_table();
    for (const auto& c : cases) {
        Caller caller{c.window, c.window, c.url, is_local_page(c.url)};
        auto result = check_command(table, "open_utility_window", caller);
        EXPECT_EQ(result.has_value(), c.allowed) << "'" << c.window << "' " << c.url;
        if (!result) {
            // A refusal names the command and quotes the window label, even when the label was
            // granted and only the origin failed, as for "settings" on localhost.
            EXPECT_TRUE(result.error().text.starts_with(
                "open_utility_window is refused: no grant lets window \"" + std::string(c.window) +
                "\""));
        }
    }
}

// A caller counts as local only by the page's own URL; a page that claims to be local while its
// URL is remote gets only the remote grants, and the other way round.
TEST(PermissionsTest, LocalAndRemoteGrantsDoNotStandInForEachOther) {
    // Two commands that differ only in the kind of grant, so each caller can be tried against a
    // grant of the other kind.
    CommandTable table{
        {"local_only", {Grant{.local = true, .windows = {"console"}}}},
        {"remote_only", {Grant{.remote_pattern = "http://127.0.0.1:*", .windows = {"console"}}}}};
    Caller local{"console", "console", "shellkit://localhost/index.html", true};
    Caller remote{"console", "console", "http://127.0.0.1:4711/", false};
    EXPECT_TRUE(check_command(table, "local_only", local));
    EXPECT_FALSE(check_command(table, "local_only", remote));
    EXPECT_TRUE(check_command(table, "remote_only", remote));
    EXPECT_FALSE(check_command(table, "remote_only", local));

    // A command missing from the table is refused in the same form as one whose grants do not
    // match. The message spells out the window, the webview and the full calling URL.
    auto unknown = check_command(table, "dialog.open", remote);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text,
              "dialog.open is refused: no grant lets window \"console\" (webview \"console\") "
              "call it from http://127.0.0.1:4711/");
}

TEST(PermissionsTest, OriginsAreReadFromTheAuthorityOnly) {
    struct Case {
        std::string url;
        // std::nullopt marks a URL with no readable origin. A present origin has the scheme and
        // host lowercased and any userinfo dropped. The port is kept as text and is empty when
        // absent or when nothing follows the colon.
        std::optional<UrlOrigin> origin;
    } cases[] = {
        {"http://127.0.0.1:4711/x?y#z", UrlOrigin{"http", "127.0.0.1", "4711"}},
        {"HTTP://LocalHost", UrlOrigin{"http", "localhost", ""}},
        {"http://user:pw@127.0.0.1:8/", UrlOrigin{"http", "127.0.0.1", "8"}},
        {"http://127.0.0.1\\@evil.example/", UrlOrigin{"http", "127.0.0.1", ""}},
        {"http://[::1]:80/", UrlOrigin{"http", "[::1]", "80"}},
        {"http://127.0.0.1:/", UrlOrigin{"http", "127.0.0.1", ""}},
        {"http://[::1/", std::nullopt},
        {"http://[::1]x/", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://:80/", std::nullopt},
        {"://host/", std::nullopt},
        {"ht tp://host/", std::nullopt},
        {"http://host:-1/", std::nullopt},
        {"http://host:65536/", std::nullopt},
        // Read as the shell reads the console's address when it opens a utility window.
        {"1http://host/", std::nullopt},
        {"http://a:b:80/", std::nullopt},
        {"http://127.0.0.1:8#@evil.example", UrlOrigin{"http", "127.0.0.1", "8"}},
    };
    // The origin is compared as a whole optional, so a parse that should have failed and one that
    // returns wrong parts both fail here with the URL printed.
    for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
    EXPECT_TRUE(is_local_page("shellkit://localhost/index.html"));
    EXPECT_TRUE(is_local_page("SHELLKIT://LOCALHOST/"));
    // The host must equal localhost after lowercasing; a longer host that begins with it is not
    // local.
    EXPECT_FALSE(is_local_page("shellkit://localhost.evil/"));
    // Only the special schemes end the authority at a backslash.
    EXPECT_FALSE(is_local_page("shellkit://localhost\\@evil/"));
    // Only the shellkit scheme counts as local, even when the host is localhost.
    EXPECT_FALSE(is_local_page("http://localhost/"));
}

TEST(PermissionsTest, NotificationsOnlyForTheWindowsOwnOrigin) {
    const std::string own = "http://127.0.0.1:40123/";
    struct Case {
        const char* page;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:40123/", true},
        {"http://127.0.0.1:40123/help?topic=start#keys", true},
        {"HTTP://127.0.0.1:40123/setup", true},
        {"http://localhost:40123/", false},   // another host name is another origin
        {"http://127.0.0.1:40124/", false},   // another port
        {"https://127.0.0.1:40123/", false},  // another scheme
        {"http://user@127.0.0.1.evil:40123/", false},
        {"shellkit://localhost/startup-error.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_notify(c.page, own), c.allowed) << c.page;
    // Two URLs that both lack an origin are not treated as the same origin.
    EXPECT_FALSE(may_notify("about:blank", "about:blank"));  // no origin, nothing shared
}

}  // namespace
}  // namespace shellkit
