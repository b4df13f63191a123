// What a shell window may show, decided by core for every backend: the embedded pages and plain
// HTTP from the loopback interface; everything else is refused, and reaches the system's opener
// only when the user asked for it or a page asked for a new window. A port whose service has
// gone is never loaded again, nor handed to the opener.
#include <gtest/gtest.h>

#include "shellkit/app.hpp"
#include "shellkit/headless.hpp"

namespace shellkit {
namespace {

struct Fixture {
    std::unique_ptr<App> app;
    WindowHandle window;

    Fixture() {
        Context context;
        context.identity = {.product_name = "Quenmar",
                            .version = {1, 0, 0, "", ""},
                            .identifier = "com.vorlane.shell.navigation"};
        app = std::move(*Builder().build(std::move(context)));
        window = *app->create_window({.label = "console",
                                      .content = ExternalUrl{"http://127.0.0.1:4100/"},
                                      .title = "Quenmar"});
    }
    headless::HeadlessRuntime& runtime() { return headless::runtime(*app); }
    std::vector<std::string> opened() {
        std::vector<std::string> urls;
        for (const auto& spawn : runtime().spawned) {
            EXPECT_EQ(spawn.program, "xdg-open");
            urls.insert(urls.end(), spawn.args.begin(), spawn.args.end());
        }
        return urls;
    }
};

TEST(NavigationPolicy, ShowsOnlyEmbeddedPagesAndLoopbackHttp) {
    Fixture f;
    struct Case {
        const char* url;
        bool shown;
    } cases[] = {
        {"http://127.0.0.1:4100/setup?mode=window", true},
        {"http://localhost:4100/", true},
        {"http://[::1]:4100/", true},
        {"http://127.0.0.1/", true},
        {"shellkit://localhost/startup-error.html", true},
        {"about:blank", true},
        {"https://127.0.0.1:4100/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://127.0.0.2:4100/", false},
        {"http://evil.example/?u=http://127.0.0.1:4100/", false},
        {"http://user@evil.example/", false},
        {"https://example.invalid/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<p>x", false},
        {"javascript:alert(1)", false},
        {"shellkit://elsewhere/startup-error.html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(f.app->shows_in_window(c.url), c.shown);
        EXPECT_EQ(headless::window(f.window).navigate(c.url), c.shown);
    }
    EXPECT_EQ(f.opened(), std::vector<std::string>{}) << "no page went anywhere by itself";
}

TEST(NavigationPolicy, WhatTheUserOrANewWindowAsksForGoesToTheOpener) {
    Fixture f;
    auto& page = headless::window(f.window);
    EXPECT_FALSE(page.navigate("https://example.invalid/link", Navigation::InWindow, true));
    EXPECT_FALSE(page.navigate("https://example.invalid/popup", Navigation::NewWindow, false));
    // A loopback page asked for in a new window leaves the shell as well: no shell window opens.
    EXPECT_FALSE(page.navigate("http://127.0.0.1:4100/help", Navigation::NewWindow, true));
    EXPECT_FALSE(page.navigate("mailto:desk@example.invalid", Navigation::InWindow, true));
    // Nothing else is handed over, even on a click.
    EXPECT_FALSE(page.navigate("file:///etc/passwd", Navigation::InWindow, true));
    EXPECT_FALSE(page.navigate("javascript:alert(1)", Navigation::NewWindow, true));
    EXPECT_EQ(f.opened(), (std::vector<std::string>{
                              "https://example.invalid/link", "https://example.invalid/popup",
                              "http://127.0.0.1:4100/help", "mailto:desk@example.invalid"}));
    EXPECT_EQ(f.window->url().value(), "http://127.0.0.1:4100/") << "the window stayed";
    EXPECT_EQ(f.app->window_labels(), std::vector<std::string>{"console"});
}

TEST(NavigationPolicy, ARetiredPortIsNeverLoadedAgain) {
    Fixture f;
    auto& page = headless::window(f.window);
    f.app->retire_loopback_port(4100);
    for (const char* url : {"http://127.0.0.1:4100/", "http://localhost:4100/x"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(f.app->shows_in_window(url));
        EXPECT_FALSE(page.navigate(url, Navigation::InWindow, true));
        EXPECT_FALSE(page.navigate(url, Navigation::NewWindow, true));
    }
    EXPECT_EQ(f.opened(), std::vector<std::string>{}) << "nor handed to the opener";
    EXPECT_TRUE(f.window->load(ExternalUrl{"http://127.0.0.1:4100/"}));
    EXPECT_EQ(f.window->url().value(), "http://127.0.0.1:4100/") << "the reload was refused";
    // Another port, or the shell's own pages, load as before.
    ASSERT_TRUE(f.window->load(EmbeddedPage{"console-stopped.html"}));
    EXPECT_EQ(f.window->url().value(), "shellkit://localhost/console-stopped.html");
    ASSERT_TRUE(f.window->load(ExternalUrl{"http://127.0.0.1:4200/"}));
    EXPECT_EQ(f.window->url().value(), "http://127.0.0.1:4200/");
}

TEST(NavigationPolicy, DownloadsGoWhereTheSaveDialogSays) {
    Fixture f;
    auto& page = headless::window(f.window);
    f.runtime().file_dialog_answers.push_back(
        std::vector<std::filesystem::path>{"/tmp/clip-map.csv"});
    page.start_download("clip-map.csv");
    page.start_download("second.csv");  // the user cancels this one
    f.runtime().drain();
    ASSERT_EQ(f.runtime().file_dialogs.size(), 2u);
    EXPECT_EQ(f.runtime().file_dialogs[0].request.kind, FileDialogRequest::Kind::Save);
    EXPECT_EQ(f.runtime().file_dialogs[0].request.suggested_name, "clip-map.csv");
    EXPECT_EQ(f.runtime().file_dialogs[0].parent, "console");
    EXPECT_EQ(page.download_destinations, (std::vector<std::optional<std::filesystem::path>>{
                                              "/tmp/clip-map.csv", std::nullopt}));
}

}  // namespace
}  // namespace shellkit
