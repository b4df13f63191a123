// The real backend on a virtual display (see with-display.sh): windows with webviews, the
// application scheme under its content-security policy, the page bridge, the exit path and
// menu accelerators. What does not depend on drawing is proven for both backends by the
// behaviour suite. Generous timeouts only keep a broken build from hanging.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/test_pages.hpp"
#include "gtk_test_support.hpp"
#include "shellkit/app.hpp"
#include "shellkit/glib_ptr.hpp"

namespace shellkit {
namespace {

using nlohmann::json;
using testing::activate_menu_item;
using testing::brotli;
using Kind = RunEvent::Kind;

constexpr char kPolicy[] = "default-src 'self'; style-src 'self'";

Grant local_grant() {
    return Grant{.remote_pattern = "", .local = true, .windows = {"main"}, .webviews = {}};
}
Grant loopback_grant() {
    return Grant{.remote_pattern = "http://127.0.0.1:*",
                 .local = false,
                 .windows = {"main"},
                 .webviews = {}};
}

// Settles a call into {ok, value} or {ok, error}, so one report carries every outcome.
constexpr char kSettle[] =
    "const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error "
    "}));\n";

class Backend : public ::testing::Test {
  protected:
    // A context with the given embedded documents; their compressed bytes live in the fixture.
    Context context(std::vector<std::tuple<std::string, std::string, std::string>> documents,
                    CommandTable commands) {
        Context context;
        context.identity = {.product_name = "Quenmar",
                            .version = {1, 2, 3, "", ""},
                            .identifier = "com.vorlane.shell.gtk-tests"};
        context.global_script_api = true;
        context.security.csp = kPolicy;
        context.commands = std::move(commands);
        for (auto& [key, mime, body] : documents) {
            const auto& bytes = compressed_.emplace_back(brotli(body));
            context.assets.push_back({key, mime, bytes});
        }
        icon_.assign(32 * 32 * 4, 0x80);
        context.default_window_icon = {32, 32, icon_};
        return context;
    }

    std::unique_ptr<App> build(Context context, CommandHandler handler = {}, SetupHook setup = {}) {
        Builder builder;
        if (handler) builder.on_command(std::move(handler));
        if (setup) builder.on_setup(std::move(setup));
        auto app = builder.build(std::move(context));
        EXPECT_TRUE(app) << app.error().text;
        return app ? std::move(*app) : nullptr;
    }

    // Runs the loop, recording every run event; a stuck test ends with status 99 after a minute.
    int run(App& app, RunEventCallback also = {}) {
        return testing::run_with_time_limit(app, [&](App& app, const RunEvent& event) {
            events.push_back(event);
            if (also) also(app, event);
        });
    }

    std::vector<Kind> kinds_of_app_events() const {
        std::vector<Kind> kinds;
        for (const auto& event : events)
            if (event.kind != Kind::Window) kinds.push_back(event.kind);
        return kinds;
    }

    std::vector<RunEvent> events;

  private:
    std::deque<std::vector<std::uint8_t>> compressed_;
    std::vector<std::uint8_t> icon_;
};

WindowOptions main_window(WindowContent content) {
    WindowOptions window;
    window.label = "main";
    window.title = "Quenmar test";
    window.content = std::move(content);
    return window;
}

// An embedded page under the policy, decoded as UTF-8: its inline script must not run, its
// nonced style block must apply, its style attribute must not, and its own script reports
// through the bridge.
TEST_F(Backend, EmbeddedPageRunsUnderThePolicyAndTalksThroughTheBridge) {
    const std::string page = R"HTML(<!doctype html>
<html><head><title>embedded · café</title>
<style>body { background-color: rgb(1, 2, 3); }</style>
<script>document.title = 'inline script ran';</script>
<script src="/probe.js"></script>
</head><body><div id="styled" style="color: rgb(9, 9, 9)">text</div></body></html>)HTML";
    const std::string probe = std::string(kSettle) + R"JS(
window.addEventListener('load', async () => {
  const echo = await settle(__SHELLKIT__.core.invoke('echo', { n: 41 }));
  const refused = await settle(__SHELLKIT__.core.invoke('fail'));
  const unknown = await settle(__SHELLKIT__.core.invoke('not-granted'));
  try { __SHELLKIT__.core.invoke = null; } catch (error) {}
  await __SHELLKIT__.core.invoke('report', {
    title: document.title,
    body: getComputedStyle(document.body).backgroundColor,
    attribute: getComputedStyle(document.getElementById('styled')).color,
    echo, refused, unknown,
    frozen: typeof __SHELLKIT__.core.invoke === 'function' && Object.isFrozen(__SHELLKIT__),
    handlerHidden: !(window.webkit && window.webkit.messageHandlers &&
                     window.webkit.messageHandlers.shellkit),
  });
});)JS";
    CommandTable commands;
    for (const char* command : {"echo", "fail", "report", "title"})
        commands[command] = {local_grant()};

    json report;
    std::string evaluated_title;
    Caller caller;
    auto app = build(
        context({{"/index.html", "text/html", page}, {"/probe.js", "text/javascript", probe}},
                commands),
        [&](App& app, const Invocation& call, Reply reply) {
            if (call.command == "echo") return reply(json{{"n", call.args["n"].get<int>() + 1}});
            if (call.command == "fail") return reply(std::unexpected("it failed on purpose"));
            if (call.command == "report") {
                report = call.args;
                caller = call.caller;
                reply(nullptr);
                // Native side into the page and back: eval, then the page's own call.
                auto evaluated = app.window("main")->eval(
                    "__SHELLKIT__.core.invoke('title', { title: document.title })");
                EXPECT_TRUE(evaluated) << evaluated.error().text;
                return;
            }
            evaluated_title = call.args.value("title", "");
            reply(nullptr);
            app.exit(0);
        },
        [](App& app) -> Result<> {
            SK_TRY_VOID(app.create_window(main_window(EmbeddedPage{"index.html"})));
            return {};
        });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);

    EXPECT_EQ(report.value("title", ""), "embedded · café");
    EXPECT_EQ(evaluated_title, "embedded · café");
    EXPECT_EQ(report.value("body", ""), "rgb(1, 2, 3)");
    EXPECT_NE(report.value("attribute", ""), "rgb(9, 9, 9)");
    EXPECT_EQ(report["echo"], (json{{"ok", true}, {"value", {{"n", 42}}}}));
    EXPECT_EQ(report["refused"], (json{{"ok", false}, {"error", "it failed on purpose"}}));
    EXPECT_EQ(report["unknown"].value("ok", true), false);
    EXPECT_NE(report["unknown"].value("error", "").find("is refused"), std::string::npos);
    EXPECT_EQ(report.value("frozen", false), true);
    EXPECT_EQ(report.value("handlerHidden", false), true);
    EXPECT_TRUE(caller.local);
    EXPECT_EQ(caller.window_label, "main");
    EXPECT_EQ(caller.page_url, "shellkit://localhost/index.html");
}

// The web processes (running, not yet reaped) that this process has started.
std::set<std::string> own_web_processes() {
    std::set<std::string> found;
    const std::string parent = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.find("(WebKitWebProces") == std::string::npos)
            continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state, ppid;
        fields >> state >> ppid;
        if (ppid == parent && state != "Z") found.insert(entry.path().filename().string());
    }
    return found;
}

// Preparing the web engine starts a web process and shows nothing; the first window then runs
// in that process, with the page bridge as in any other window.
TEST_F(Backend, TheFirstWindowTakesOverTheWebProcessStartedAhead) {
    // The policy allows scripts of the page's own origin only.
    const std::string page =
        R"(<!doctype html><title>ahead</title><script src="/ahead.js"></script>)";
    const std::string script =
        "window.addEventListener('load', () => __SHELLKIT__.core.invoke('report', { ok: true }));";
    std::set<std::string> before, ahead, at_load;
    int new_toplevels = -1;
    json report;
    auto app = build(
        context({{"/index.html", "text/html", page}, {"/ahead.js", "text/javascript", script}},
                {{"report", {local_grant()}}}),
        [&](App& app, const Invocation& call, Reply reply) {
            report = call.args;
            at_load = own_web_processes();
            reply(nullptr);
            app.exit(0);
        },
        [&](App& app) -> Result<> {
            auto toplevels = [] {
                GList* list = gtk_window_list_toplevels();
                int count = static_cast<int>(g_list_length(list));
                g_list_free(list);
                return count;
            };
            // Earlier tests may leave toplevels that GTK has not finalised yet.
            int toplevels_before = toplevels();
            before = own_web_processes();
            app.prepare_web_engine();
            ahead = own_web_processes();
            new_toplevels = toplevels() - toplevels_before;
            SK_TRY_VOID(app.create_window(main_window(EmbeddedPage{"index.html"})));
            return {};
        });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);

    EXPECT_EQ(new_toplevels, 0) << "nothing on screen before the first window";
    std::set<std::string> started_ahead, serving;
    std::ranges::set_difference(ahead, before, std::inserter(started_ahead, started_ahead.end()));
    std::ranges::set_difference(at_load, before, std::inserter(serving, serving.end()));
    EXPECT_EQ(started_ahead.size(), 1u);
    EXPECT_EQ(serving, started_ahead) << "the page runs in the process started ahead, alone";
    EXPECT_EQ(report, (json{{"ok", true}}));
}

// Every window of the application runs in the one web process that the first window uses.
TEST_F(Backend, WindowsShareOneWebProcess) {
    const std::string page =
        R"(<!doctype html><title>shared</title><script src="/shared.js"></script>)";
    const std::string script =
        "window.addEventListener('load', () => __SHELLKIT__.core.invoke('report', {}));";
    Grant both = local_grant();
    both.windows = {"main", "second"};
    std::set<std::string> before, serving;
    std::vector<std::string> reported;
    auto app = build(
        context({{"/index.html", "text/html", page}, {"/shared.js", "text/javascript", script}},
                {{"report", {both}}}),
        [&](App& app, const Invocation& call, Reply reply) {
            reported.push_back(call.caller.window_label);
            reply(nullptr);
            if (reported.size() == 1) {
                WindowOptions second = main_window(EmbeddedPage{"index.html"});
                second.label = "second";
                auto created = app.create_window(second);
                EXPECT_TRUE(created) << created.error().text;
                return;
            }
            std::ranges::set_difference(own_web_processes(), before,
                                        std::inserter(serving, serving.end()));
            app.exit(0);
        },
        [&](App& app) -> Result<> {
            before = own_web_processes();
            SK_TRY_VOID(app.create_window(main_window(EmbeddedPage{"index.html"})));
            return {};
        });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);
    EXPECT_EQ(reported, (std::vector<std::string>{"main", "second"}));
    EXPECT_EQ(serving.size(), 1u) << "one web process for both windows";
}

// An event one page emits reaches a page in another window that listens through the page API,
// once, with its payload.
TEST_F(Backend, EventsReachListenersInOtherWindows) {
    const std::string page =
        "<!doctype html><html><head><title>events</title><script src=\"/events.js\"></script>"
        "</head><body></body></html>";
    const std::string script = R"JS(
addEventListener('load', async () => {
  if (new URLSearchParams(location.search).get('role') === 'listener') {
    await __SHELLKIT__.event.listen('ping', (e) => __SHELLKIT__.core.invoke('heard', { payload: e.payload }));
    await __SHELLKIT__.core.invoke('ready');
  } else {
    await __SHELLKIT__.core.invoke('ready');
  }
});)JS";
    CommandTable commands;
    for (const char* command : {"ready", "heard", "event.listen", "event.unlisten", "event.emit"})
        commands[command] = {testing::local_grant_for(command, {"listener", "emitter"})};
    std::set<std::string> ready;
    std::vector<json> heard;
    auto app = build(
        context({{"/index.html", "text/html", page}, {"/events.js", "text/javascript", script}},
                commands),
        [&](App& app, const Invocation& call, Reply reply) {
            reply(nullptr);
            if (call.command == "heard") {
                heard.push_back(call.args);
                // A second emit would show a second delivery before the exit.
                app.exit(0);
                return;
            }
            ready.insert(call.caller.window_label);
            if (ready.size() == 2) {
                EXPECT_TRUE(app.window("emitter")->eval("__SHELLKIT__.event.emit('ping', 42)"));
            }
        },
        [](App& app) -> Result<> {
            for (const char* role : {"listener", "emitter"}) {
                WindowOptions options =
                    main_window(EmbeddedPage{std::string("index.html?role=") + role});
                options.label = role;
                SK_TRY(app.create_window(options));
            }
            return {};
        });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);
    EXPECT_EQ(heard, (std::vector<json>{json{{"payload", 42}}}));
}

// Pages served by a local HTTP server: path -> body.
class PageServer {
  public:
    static constexpr char kEchoCookies[] = "(the request's cookies)";

    explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
        server_ = glib::GObjectPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
        soup_server_add_handler(
            server_.get(), nullptr,
            [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
               gpointer data) {
                const auto& pages = static_cast<PageServer*>(data)->pages_;
                auto found = pages.find(path);
                if (found == pages.end()) {
                    soup_server_message_set_status(message, 404, nullptr);
                    return;
                }
                std::string body = found->second;
                // A page of this name answers with the cookies that the request carried.
                if (body == kEchoCookies) {
                    const char* cookies = soup_message_headers_get_one(
                        soup_server_message_get_request_headers(message), "Cookie");
                    body = cookies ? cookies : "";
                }
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY,
                                                 body.data(), body.size());
            },
            this, nullptr);
        GError* raw = nullptr;
        EXPECT_TRUE(soup_server_listen_local(server_.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw));
        glib::ErrorPtr error(raw);
        GSList* uris = soup_server_get_uris(server_.get());
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }

  private:
    std::map<std::string, std::string> pages_;
    glib::GObjectPtr<SoupServer> server_;
    int port_ = 0;
};

// A page served over loopback is a remote caller: loopback grants apply, local ones do not.
TEST_F(Backend, LoopbackPageCallsAsARemoteCaller) {
    const std::string page = R"(<!doctype html><html><head><title>loopback</title>
<script>)" + std::string(kSettle) +
                             R"(
window.addEventListener('load', async () => {
  const local = await settle(__SHELLKIT__.core.invoke('local-only'));
  await __SHELLKIT__.core.invoke('report', { local });
});</script></head><body></body></html>)";
    PageServer server({{"/console", page}});
    std::string url = server.url("127.0.0.1", "/console");

    json report;
    Caller caller;
    auto app = build(
        context({}, {{"report", {loopback_grant()}}, {"local-only", {local_grant()}}}),
        [&](App& app, const Invocation& call, Reply reply) {
            report = call.args;
            caller = call.caller;
            reply(nullptr);
            app.exit(0);
        },
        [&](App& app) -> Result<> {
            SK_TRY_VOID(app.create_window(main_window(ExternalUrl{url})));
            return {};
        });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);

    EXPECT_FALSE(caller.local);
    EXPECT_EQ(caller.page_url, url);
    EXPECT_EQ(report["local"].value("ok", true), false);
    EXPECT_NE(report["local"].value("error", "").find("is refused"), std::string::npos);
}

// A session cookie set before the first window reaches the pages of its host with every request,
// and no page script can read it.
TEST_F(Backend, ASessionCookieGoesWithEveryRequestToItsHostAndStaysHiddenFromScripts) {
    const std::string page = R"(<!doctype html><html><head><title>cookie</title><script>
window.addEventListener('load', async () => {
  const sent = await (await fetch('/echo')).text();
  await __SHELLKIT__.core.invoke('report', { sent, readable: document.cookie });
});</script></head><body></body></html>)";
    PageServer server({{"/console", page}, {"/echo", PageServer::kEchoCookies}});

    json report;
    auto app = build(
        context({}, {{"report", {loopback_grant()}}}),
        [&](App& app, const Invocation& call, Reply reply) {
            report = call.args;
            reply(nullptr);
            app.exit(0);
        },
        [&](App& app) -> Result<> {
            SK_TRY_VOID(app.set_session_cookie(
                {.host = "127.0.0.1", .name = "console_secret", .value = "s3cret"}));
            SK_TRY_VOID(
                app.create_window(main_window(ExternalUrl{server.url("127.0.0.1", "/console")})));
            return {};
        });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);
    EXPECT_EQ(report.value("sent", ""), "console_secret=s3cret");
    EXPECT_EQ(report.value("readable", "?"), "");
}

// Desktop notifications are for the window's own origin. A web process learns the origins that
// may notify only as it starts: one started with the window knows the window's own at once; one
// started ahead of the window, before the page's address was known, is told as the page commits.
// The engine passes a page's own request on only from a user gesture, so a page of another
// origin that asks by itself is answered "denied" and the permission stays unanswered.
class Notifications : public Backend {
  protected:
    static std::string own_page() {
        return R"(<!doctype html><title>own</title><script>
const first = Notification.permission;
function settled(limit) {
  return new Promise((resolve) => {
    const started = Date.now();
    (function look() {
      if (Notification.permission !== 'default' || Date.now() - started > limit) resolve();
      else setTimeout(look, 50);
    })();
  });
}
window.addEventListener('load', async () => {
  await settled(20000);
  await __SHELLKIT__.core.invoke('report', { first, settled: Notification.permission });
  location.href = 'http://localhost:' + location.port + '/other';
});</script>)";
    }
    static std::string other_page() {
        return R"(<!doctype html><title>other</title><script>
window.addEventListener('load', async () => {
  const first = Notification.permission;
  const answer = await Notification.requestPermission();
  await __SHELLKIT__.core.invoke('report', { first, answer, after: Notification.permission });
});</script>)";
    }

    // The reports of the own page and of the page of another origin, in order.
    std::vector<json> run_pages(bool start_ahead) {
        PageServer server({{"/console", own_page()}, {"/other", other_page()}});
        Grant anywhere_on_loopback = loopback_grant();
        Grant other_host = loopback_grant();
        other_host.remote_pattern = "http://localhost:*";
        std::vector<json> reports;
        auto app = build(
            context({}, {{"report", {anywhere_on_loopback, other_host}}}),
            [&](App& app, const Invocation& call, Reply reply) {
                reports.push_back(call.args);
                reply(nullptr);
                if (reports.size() == 2) app.exit(0);
            },
            [&](App& app) -> Result<> {
                if (start_ahead) app.prepare_web_engine();
                SK_TRY_VOID(app.create_window(
                    main_window(ExternalUrl{server.url("127.0.0.1", "/console")})));
                return {};
            });
        EXPECT_TRUE(app);
        if (app) {
            EXPECT_EQ(run(*app), 0);
        }
        return reports;
    }
};

TEST_F(Notifications, AProcessStartedWithTheWindowKnowsItsOwnOriginAtOnce) {
    auto reports = run_pages(false);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (json{{"first", "granted"}, {"settled", "granted"}}));
    EXPECT_EQ(reports[1], (json{{"first", "default"}, {"answer", "denied"}, {"after", "default"}}));
}

TEST_F(Notifications, AProcessStartedAheadIsToldAsTheOwnPageCommits) {
    auto reports = run_pages(true);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].value("settled", ""), "granted");
    EXPECT_EQ(reports[1], (json{{"first", "default"}, {"answer", "denied"}, {"after", "default"}}));
}

// Frames get no command through: neither a frame of the page's own origin nor one of another
// origin has the global script API or the message handler, and what a frame posts or dispatches
// never reaches a handler, although the command is granted to the top document.
TEST_F(Backend, FramesGetNoCommandThrough) {
    const std::string frame = R"(<!doctype html><html><head><script>
const report = {
  api: typeof window.__SHELLKIT__,
  handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shellkit),
  relay: typeof window.__shellkitRelay,
};
try { window.webkit.messageHandlers.shellkit.postMessage('f:1\n{"cmd":"frame-call","args":{}}'); } catch (error) {}
document.dispatchEvent(new CustomEvent('shellkit:invoke', { detail: 'f:2\n{"cmd":"frame-call","args":{}}' }));
try { report.parentApi = typeof parent.__SHELLKIT__; } catch (error) { report.parentApi = 'blocked'; }
parent.postMessage(JSON.stringify(report), '*');
</script></head><body></body></html>)";
    // The second frame comes from another origin: another server, named by another host.
    PageServer other({{"/frame", frame}});
    const std::string top = R"(<!doctype html><html><head><script>
const reports = [];
addEventListener('message', (event) => {
  reports.push(JSON.parse(event.data));
  if (reports.length === 2) __SHELLKIT__.core.invoke('report', { reports });
});
</script></head><body>
<iframe src="/frame"></iframe><iframe src=")" +
                            other.url("localhost", "/frame") + R"("></iframe></body></html>)";
    PageServer top_server({{"/", top}, {"/frame", frame}});

    std::vector<std::string> handled;
    json reports;
    auto app = build(
        context({}, {{"report", {loopback_grant()}}, {"frame-call", {loopback_grant()}}}),
        [&](App& app, const Invocation& call, Reply reply) {
            handled.push_back(call.command);
            reply(nullptr);
            if (call.command != "report") return;
            reports = call.args["reports"];
            // Frame messages sent before the reports would have arrived before them.
            app.exit(0);
        },
        [&](App& app) -> Result<> {
            SK_TRY_VOID(
                app.create_window(main_window(ExternalUrl{top_server.url("127.0.0.1", "/")})));
            return {};
        });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);
    EXPECT_EQ(handled, std::vector<std::string>{"report"});
    ASSERT_EQ(reports.size(), 2u);
    std::vector<std::string> parent_access;
    for (const auto& report : reports) {
        EXPECT_EQ(report.value("api", ""), "undefined") << report.dump();
        EXPECT_EQ(report.value("handler", true), false) << report.dump();
        EXPECT_EQ(report.value("relay", ""), "undefined") << report.dump();
        parent_access.push_back(report.value("parentApi", ""));
    }
    // The frame of the page's own origin can reach the page, as the web allows; the other not.
    std::ranges::sort(parent_access);
    EXPECT_EQ(parent_access, (std::vector<std::string>{"blocked", "object"}));
}

// The system's requests to end go through exit requested, then exit, once.
TEST_F(Backend, TerminationSignalsEndThroughTheExitPath) {
    struct Ending {
        const char* name;
        std::function<void(App&)> trigger;
        int status;
    };
    const std::vector<Ending> endings{
        {"SIGTERM", [](App&) { std::raise(SIGTERM); }, 0},
        {"SIGINT", [](App&) { std::raise(SIGINT); }, 0},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        events.clear();
        WindowHandle window;
        auto app = build(context({{"/index.html", "text/html", "<title>x</title>"}}, {}), {},
                         [&](App& app) -> Result<> {
                             window =
                                 SK_TRY(app.create_window(main_window(EmbeddedPage{"index.html"})));
                             return {};
                         });
        ASSERT_TRUE(app);
        int status = run(*app, [&](App& app, const RunEvent& event) {
            if (event.kind == Kind::Ready) ending.trigger(app);
        });
        EXPECT_EQ(status, ending.status);
        EXPECT_EQ(kinds_of_app_events(),
                  (std::vector{Kind::Ready, Kind::ExitRequested, Kind::Exit}));
        EXPECT_EQ(events.back().exit_code, ending.status);
    }
}

WindowOptions sized_window(std::string label, LogicalSize inner) {
    WindowOptions window = main_window(EmbeddedPage{"index.html"});
    window.label = std::move(label);
    window.inner_size = inner;
    window.min_inner_size = LogicalSize{320, 200};
    return window;
}

Menu test_menu() {
    return Menu{{Submenu{"File",
                         {MenuItem{"help", "Keyboard Shortcuts", true, "CmdOrCtrl+Shift+/"},
                          Separator{}, PredefinedItem{Predefined::Quit, {}}}},
                 Submenu{"Edit",
                         {PredefinedItem{Predefined::Copy, {}},
                          PredefinedItem{Predefined::SelectAll, {}}}}}};
}

// The inner size is the webview's: a menu bar, installed before or after the window opened,
// does not take from it.
TEST_F(Backend, WebviewGetsTheInnerSizeBesideTheMenuBar) {
    const std::map<std::string, PhysicalSize> wanted{{"before", {640, 400}}, {"after", {500, 300}}};
    std::map<std::string, PhysicalSize> resized;
    auto app = build(context({{"/index.html", "text/html", "<title>x</title>"}}, {}), {},
                     [&](App& app) -> Result<> {
                         SK_TRY(app.create_window(sized_window("before", {640, 400})));
                         SK_TRY_VOID(app.set_menu(test_menu(), {}));
                         SK_TRY(app.create_window(sized_window("after", {500, 300})));
                         return {};
                     });
    ASSERT_TRUE(app);
    run(*app, [&](App& app, const RunEvent& event) {
        if (event.kind != Kind::Window || event.window_event.kind != WindowEvent::Kind::Resized)
            return;
        resized[event.window_label] = event.window_event.size;
        if (resized == wanted) {
            for (const auto& [label, size] : wanted) {
                auto window = app.window(label);
                EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), size) << label;
                EXPECT_EQ(window->scale_factor().value_or(0), 1.0);
            }
            app.exit(0);
        }
    });
    EXPECT_EQ(resized, wanted);
}

// Focus moves where it is asked to, and minimising takes it away; under a window manager
// these arrive as events some time after the call.
TEST_F(Backend, FocusFollowsSetFocusAndLeavesOnMinimize) {
    enum class Step { WaitFirstFocus, WaitFocusOnTarget, WaitUnfocusOnTarget, Done };
    Step step = Step::WaitFirstFocus;
    std::string target, other;
    auto app = build(context({{"/index.html", "text/html", "<title>x</title>"}}, {}), {},
                     [&](App& app) -> Result<> {
                         SK_TRY(app.create_window(sized_window("a", {400, 300})));
                         SK_TRY(app.create_window(sized_window("b", {400, 300})));
                         return {};
                     });
    ASSERT_TRUE(app);
    run(*app, [&](App& app, const RunEvent& event) {
        if (event.kind != Kind::Window) return;
        auto kind = event.window_event.kind;
        const std::string& label = event.window_label;
        if (step == Step::WaitFirstFocus && kind == WindowEvent::Kind::Focused) {
            // Whichever window the window manager focused first, focus moves to the other.
            other = label;
            target = label == "a" ? "b" : "a";
            step = Step::WaitFocusOnTarget;
            EXPECT_TRUE(app.window(target)->set_focus());
        } else if (step == Step::WaitFocusOnTarget && kind == WindowEvent::Kind::Focused &&
                   label == target) {
            EXPECT_EQ(app.window(target)->is_focused().value_or(false), true);
            EXPECT_EQ(app.window(other)->is_focused().value_or(true), false);
            step = Step::WaitUnfocusOnTarget;
            EXPECT_TRUE(app.window(target)->minimize());
        } else if (step == Step::WaitUnfocusOnTarget && kind == WindowEvent::Kind::Unfocused &&
                   label == target) {
            EXPECT_EQ(app.window(target)->is_focused().value_or(true), false);
            step = Step::Done;
            app.exit(0);
        }
    });
    EXPECT_EQ(step, Step::Done);
}

// What the window manager reads of the window with this title: its Motif hints {flags,
// functions, decorations}, and whether its type is a normal window's.
struct ManagerHints {
    std::vector<long> motif;
    bool normal_type = false;
};

ManagerHints manager_hints(const std::string& title) {
    ManagerHints found;
    std::vector<long>& hints = found.motif;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        const char* window_title = gtk_window_get_title(window);
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
        if (!surface || !window_title || title != window_title) continue;
        found.normal_type = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL;
        GdkAtom type{};
        int format = 0, length = 0;
        guchar* data = nullptr;
        // The five items of the hints, asked for in bytes of 32-bit items; they come back as longs,
        // and the length returned counts the bytes of those longs.
        if (gdk_property_get(surface, gdk_atom_intern_static_string("_MOTIF_WM_HINTS"), GDK_NONE, 0,
                             5 * 4, FALSE, &type, &format, &length, &data)) {
            auto* values = reinterpret_cast<long*>(data);
            int items = format == 32 ? length / static_cast<int>(sizeof(long)) : 0;
            hints.assign(values, values + std::min(items, 3));
            glib::StringPtr owned(reinterpret_cast<char*>(data));
        }
    }
    g_list_free(toplevels);
    return found;
}

// A window without minimise or maximise asks the window manager to leave them out, stays a
// normal window, and refuses to minimise when asked in code.
TEST_F(Backend, SwitchedOffMinimizeAndMaximizeReachTheWindowManager) {
    constexpr long kFunctions = 1, kMinimize = 8, kMaximize = 16;
    std::map<std::string, ManagerHints> hints;
    auto app =
        build(context({{"/index.html", "text/html", "<title>x</title>"}}, {}), {},
              [&](App& app) -> Result<> {
                  WindowOptions fixed = sized_window("fixed", {400, 300});
                  fixed.title = "fixed";
                  fixed.minimizable = Minimizable::No;
                  fixed.maximizable = Maximizable::No;
                  auto window = SK_TRY(app.create_window(fixed));
                  WindowOptions normal = sized_window("normal", {400, 300});
                  normal.title = "normal";
                  SK_TRY(app.create_window(normal));
                  hints = {{"fixed", manager_hints("fixed")}, {"normal", manager_hints("normal")}};
                  SK_TRY_VOID(window->minimize());
                  SK_TRY_VOID(window->toggle_maximize());
                  app.exit(0);
                  return {};
              });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);
    const auto& fixed = hints["fixed"].motif;
    ASSERT_EQ(fixed.size(), 3u);
    EXPECT_TRUE(fixed[0] & kFunctions);
    EXPECT_FALSE(fixed[1] & (kMinimize | kMaximize));
    const auto& normal = hints["normal"].motif;
    EXPECT_TRUE(normal.empty() || !(normal[0] & kFunctions));
    EXPECT_TRUE(hints["fixed"].normal_type);
    EXPECT_TRUE(hints["normal"].normal_type);
}

// Predefined items act on the focused webview and on the application: Select All selects the
// focused field's text, Quit ends through the exit path.
TEST_F(Backend, PredefinedMenuItemsActOnTheFocusedWebview) {
    const std::string page = R"HTML(<!doctype html><html><head><title>edit</title>
<script src="/edit.js"></script></head>
<body><input id="field" value="hello"></body></html>)HTML";
    const std::string script = R"JS(
window.addEventListener('load', () => {
  const field = document.getElementById('field');
  field.focus();
  field.setSelectionRange(0, 0);
  field.addEventListener('select', () => {
    if (field.selectionEnd === field.selectionStart) return;
    __SHELLKIT__.core.invoke('selected', { start: field.selectionStart, end: field.selectionEnd });
  });
  __SHELLKIT__.core.invoke('ready');
});)JS";
    json selected;
    auto app = build(
        context({{"/index.html", "text/html", page}, {"/edit.js", "text/javascript", script}},
                {{"ready", {local_grant()}}, {"selected", {local_grant()}}}),
        [&](App&, const Invocation& call, Reply reply) {
            reply(nullptr);
            if (call.command == "ready") {
                EXPECT_TRUE(activate_menu_item("Quenmar test", "Select All"));
            } else {
                selected = call.args;
                EXPECT_TRUE(activate_menu_item("Quenmar test", "Quit Quenmar"));
            }
        },
        [&](App& app) -> Result<> {
            SK_TRY_VOID(app.set_menu(test_menu(), {}));
            auto window = SK_TRY(app.create_window(main_window(EmbeddedPage{"index.html"})));
            SK_TRY_VOID(window->set_focus());
            return {};
        });
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app), 0);
    EXPECT_EQ(selected, (json{{"start", 0}, {"end", 5}}));
    EXPECT_EQ(kinds_of_app_events(), (std::vector{Kind::Ready, Kind::ExitRequested, Kind::Exit}));
}

// Keys pressed on the display reach the menu bar's accelerators while the webview has focus:
// the shifted punctuation binding fires the own item, Control+Q quits through the exit path.
TEST_F(Backend, MenuAcceleratorsFireFromTheKeyboard) {
    std::vector<std::string> activated;
    bool pressed = false;
    auto app = build(context({{"/index.html", "text/html", "<title>x</title>"}}, {}), {},
                     [&](App& app) -> Result<> {
                         SK_TRY_VOID(app.set_menu(test_menu(), [&](App& app, std::string_view id) {
                             activated.emplace_back(id);
                             EXPECT_TRUE(app.spawn_detached("xdotool", {"key", "ctrl+q"}));
                         }));
                         auto window =
                             SK_TRY(app.create_window(main_window(EmbeddedPage{"index.html"})));
                         SK_TRY_VOID(window->set_focus());
                         return {};
                     });
    ASSERT_TRUE(app);
    int status = run(*app, [&](App& app, const RunEvent& event) {
        if (event.kind == Kind::Window && event.window_event.kind == WindowEvent::Kind::Focused &&
            !pressed) {
            pressed = true;
            EXPECT_TRUE(app.spawn_detached("xdotool", {"key", "ctrl+shift+slash"}));
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(activated, std::vector<std::string>{"help"});
    EXPECT_EQ(kinds_of_app_events(), (std::vector{Kind::Ready, Kind::ExitRequested, Kind::Exit}));
}

// The web engine's processes inherit what the shell sets for them (scripts in the interpreter,
// for one); a program started for the user gets the environment the shell was started with.
TEST_F(Backend, ProgramsStartedForTheUserGetTheUsersEnvironment) {
    ASSERT_EQ(std::getenv("JSC_useJIT"), nullptr) << "the shell is to set it here";
    setenv("SHELLKIT_TEST_USERS", "kept", 1);
    const std::filesystem::path written =
        std::filesystem::temp_directory_path() / ("shellkit-env-" + std::to_string(getpid()));
    auto app = build(context({{"/index.html", "text/html", "<title>x</title>"}}, {}), {},
                     [&](App& app) -> Result<> {
                         SK_TRY(app.create_window(main_window(EmbeddedPage{"index.html"})));
                         return {};
                     });
    ASSERT_TRUE(app);
    int status = run(*app, [&](App& app, const RunEvent& event) {
        if (event.kind != Kind::Ready) return;
        EXPECT_STREQ(std::getenv("JSC_useJIT"), "0");
        // The program ends the shell once it has written what it got.
        EXPECT_TRUE(app.spawn_detached(
            "sh", {"-c", "env > \"$0\"; kill -TERM " + std::to_string(getpid()), written}));
    });
    EXPECT_EQ(status, 0);
    std::ifstream file(written);
    std::string got = "\n" + std::string(std::istreambuf_iterator<char>(file), {});
    std::filesystem::remove(written);
    EXPECT_NE(got.find("\nSHELLKIT_TEST_USERS=kept\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("JSC_useJIT="), std::string::npos) << got;
}

}  // namespace
}  // namespace shellkit
