/*
 * Tests how the shell is assembled, what its context holds, and its startup and exit chain on the
 * headless backend. testing::make_app builds an app in release or test mode. start_shell and
 * on_run_event drive startup and exit, and headless::runtime exposes what the backend recorded and
 * lets a test inject faults. EnvGuard sets VORLANE_NATIVE_TEST_ROOT, TMPDIR and FIXTURE_MODE,
 * which picks how the fixture service behaves, and restores them when its scope ends. StartupTest
 * lays out a resource bundle in a temporary directory before building its app. The service's
 * process is checked by pid with kill(pid, 0), which fails once the process is killed and reaped.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "menu.hpp"
#include "service.hpp"
#include "shell.hpp"
#include "shellkit/assets.hpp"
#include "shellkit/plugins.hpp"
#include "single_instance.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quenmar {
namespace {

using testing::EnvGuard;
using testing::TempDir;
namespace headless = shellkit::headless;

TEST(AssemblyTest, RegistersTheWindowStateFacilityOnlyOutsideTestMode) {
    // Release mode registers the window-state plugin as well as the dialog plugin.
    auto release = testing::make_app(false);
    EXPECT_TRUE(release->has_plugin(shellkit::plugins::kDialog));
    EXPECT_TRUE(release->has_plugin(shellkit::plugins::kWindowState));
    // The window-state plugin is registered last, and its "aspects" setting is pinned to the value
    // as given.
    EXPECT_EQ(release->plugins().back().settings["aspects"], 63);
    EXPECT_EQ(release->web_data(), shellkit::WebData::Persistent);

    // Release mode reports persistent web data but no directory of the shell's own.
    EXPECT_EQ(release->web_data_dir(), std::filesystem::path());

    auto test = testing::make_app(true);
    EXPECT_TRUE(test->has_plugin(shellkit::plugins::kDialog));
    EXPECT_FALSE(test->has_plugin(shellkit::plugins::kWindowState));
}

// A test run keeps the web engine's storage in its test root, persistent (the engine refuses
// pages of a memory-only session their notifications); with no usable root, in memory.
TEST(AssemblyTest, TestModeKeepsTheWebEnginesStorageInTheTestRoot) {
    TempDir scratch;
    // The last path name has the vorlane-native-test- form that a test root must have.
    const fs::path root = scratch.path() / "vorlane-native-test-web";
    {
        EnvGuard set("VORLANE_NATIVE_TEST_ROOT", root.string());
        auto test = testing::make_app(true);
        EXPECT_EQ(test->web_data(), shellkit::WebData::Persistent);
        // fs::canonical throws for a path that does not exist, so this also proves the app created
        // the root. Storage goes in its "webview" subdirectory.
        EXPECT_EQ(test->web_data_dir(), fs::canonical(root) / "webview");
    }
    // A relative path, and an absolute one without the required name, both leave the web engine in
    // memory.
    for (const char* unusable : {"relative/vorlane-native-test-web", "/tmp/elsewhere"}) {
        EnvGuard set("VORLANE_NATIVE_TEST_ROOT", unusable);
        auto test = testing::make_app(true);
        EXPECT_EQ(test->web_data(), shellkit::WebData::InMemory) << unusable;
        EXPECT_EQ(test->web_data_dir(), fs::path()) << unusable;
    }
    // make_app(true) still builds a test-mode app, but with no root the storage stays in memory.
    EnvGuard absent("VORLANE_NATIVE_TEST_ROOT", std::nullopt);
    EXPECT_EQ(testing::make_app(true)->web_data(), shellkit::WebData::InMemory);
}

TEST(AssemblyTest, TestModeIsThePresenceOfTheVariableWhateverItsValue) {
    {
        EnvGuard absent("VORLANE_NATIVE_TEST_ROOT", std::nullopt);
        EXPECT_FALSE(test_mode());
    }
    // An empty value still counts as test mode.
    EnvGuard empty("VORLANE_NATIVE_TEST_ROOT", "");
    EXPECT_TRUE(test_mode());
}

TEST(ContextTest, CarriesTheIdentityPolicyIconAndPages) {
    auto app = testing::make_app(true);
    const auto& context = app->context();
    EXPECT_EQ(context.identity.product_name, "Quenmar");
    EXPECT_EQ(context.identity.identifier, "com.vorlane.shell");
    EXPECT_EQ(context.identity.version, (shellkit::SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(context.package.package_name, "vorlane-shell");
    EXPECT_EQ(context.package.description,
              "Vorlane native shell \u2014 wraps the local console (ADR-0003: one HTML surface, "
              "two shells)");
    EXPECT_TRUE(context.package.authors.empty());
    // The app-wide policy has no nonce. Served HTML adds a fresh one per response, as the embedded
    // pages test shows.
    EXPECT_EQ(
        context.security.csp,
        "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' "
        "data: blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    // Pins the length of the policy string above.
    EXPECT_EQ(context.security.csp.size(), 159u);
    EXPECT_TRUE(context.global_script_api);
    // Both scripts are listed in this order, in test mode as well.
    EXPECT_EQ(context.global_scripts,
              (std::vector<std::string>{shellkit::plugins::dialog().script,
                                        shellkit::plugins::window_state().script}));
    EXPECT_EQ(context.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.icns"}));
    EXPECT_EQ(context.minimum_system_version, "12.0");
    EXPECT_EQ(context.default_window_icon.width, 32u);
    EXPECT_EQ(context.default_window_icon.height, 32u);
    // 32 × 32 pixels × 4 bytes of RGBA gives 4096 bytes.
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
    std::vector<std::string> keys;
    for (const auto& asset : context.assets) keys.push_back(asset.key);
    // Asset keys come out in sorted order.
    EXPECT_EQ(keys, (std::vector<std::string>{"/console-stopped.html", "/index.html",
                                              "/startup-error.html"}));
}

TEST(ContextTest, TheStartupProblemPageNamesTheLinuxDiagnosticFile) {
    auto app = testing::make_app(true);
    auto page = shellkit::serve_asset(app->context(), "/startup-error.html").value();
    // The page names the Linux path of the diagnostic file, not a macOS path. It has no script
    // tag, which fits the policy's script-src 'none'.
    EXPECT_NE(page.body.find("<code>~/.local/share/com.vorlane.shell/startup-error.txt</code>"),
              std::string::npos);
    EXPECT_EQ(page.body.find("Library/Application Support"), std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
}

// The startup chain on the headless backend, with a bundle laid out in a temporary directory.
class StartupTest : public ::testing::Test {
  protected:
    // SetUp runs after the members are initialised, so `app` exists, and the runtime reports the
    // temporary bundle as its resource directory.
    void SetUp() override { headless::runtime(*app).resource_dir_answer = resources; }

    TempDir dir;
    fs::path resources = testing::make_resources(dir.path());
    fs::path root = dir.path() / "vorlane-native-test-startup";
    // Both guards are declared before `app`, so the app is built with them in force. Members are
    // destroyed in reverse order, so the app is gone before the variables are restored.
    EnvGuard tmpdir{"TMPDIR", dir.path().string()};
    EnvGuard test_root{"VORLANE_NATIVE_TEST_ROOT", root.string()};
    std::unique_ptr<shellkit::App> app = testing::make_app(true);
};

TEST_F(StartupTest, OpensTheConsoleOnTheServiceAndKillsTheServiceAtExit) {
    EnvGuard mode("FIXTURE_MODE", "good");
    pid_t pid = 0;
    // The callback records the service pid on Ready and then passes every event on to
    // on_run_event.
    int exit_code = app->run([&](shellkit::App& app, const shellkit::RunEvent& event) {
        if (event.kind == shellkit::RunEvent::Kind::Ready) {
            ASSERT_TRUE(app.state<ServerChild>().child);
            pid = app.state<ServerChild>().child->pid();
            EXPECT_EQ(::kill(pid, 0), 0);
        }
        on_run_event(app, event);
    });
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(app->window_labels(), std::vector<std::string>{"console"});
    auto& console = headless::window(app->window("console"));
    EXPECT_EQ(console.options().title, "Quenmar");
    EXPECT_TRUE(console.url().value().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(console.options().min_inner_size->width, 800);
    EXPECT_EQ(app->state<ZoomLevel>().factor, 1.0);
    // The exit event takes the child out of the shared ServerChild state.
    EXPECT_FALSE(app->state<ServerChild>().child) << "taken at exit";
    EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
    EXPECT_TRUE(fs::is_directory(root / "runtime"));
    // The runtime directory survives, but the service's ready file is removed from it.
    EXPECT_TRUE(fs::is_empty(root / "runtime")) << "the ready file is deleted";
    EXPECT_TRUE(fs::exists(root / "native-window-dimensions.json"));
    EXPECT_FALSE(fs::exists(root / "config"));
}

// Every failure of the chain ends the same way: the service is gone, one line on standard
// error, the diagnostic file (when there is a data directory to hold it) and the startup-problem
// window beside whatever window was already open.
TEST_F(StartupTest, EveryFailureReportsRecordsAndOpensTheStartupProblemWindow) {
    struct Case {
        const char* name;
        std::function<void(shellkit::App&)> arrange;
        std::string error;
        // Whether the failure leaves a data directory to write the diagnostic into.
        bool diagnostic;
        std::vector<std::string> windows;
    } cases[] = {
        {"missing resources",
         [&](shellkit::App&) {
             // With both files gone, the error names the Python runtime.
             fs::remove(resources / kPythonRuntime.relative_path);
             fs::remove(resources / kFfmpeg.relative_path);
         },
         "bundled Python runtime executable file is missing at {resources}/" +
             std::string(kPythonRuntime.relative_path),
         true,
         {"startup-error"}},
        {"a service that ends during startup, over an older diagnostic",
         [&](shellkit::App&) {
             // The bare setenv is undone by the per-case FIXTURE_MODE guard when the case ends.
             setenv("FIXTURE_MODE", "exit3", 1);
             fs::create_directories(root);
             // The exact-content check below means the longer old file must be replaced whole, not
             // partly overwritten.
             write_whole_file(root / "startup-error.txt", "old and much longer content\n\n\n\n")
                 .value();
         },
         "the local Quenmar service exited during startup (exit status: 3)",
         true,
         {"startup-error"}},
        {"after the console opened",
         [&](shellkit::App& app) {
             setenv("FIXTURE_MODE", "good", 1);
             // Instrumentation fails after the console window opened.
             headless::runtime(app).faults.inner_size = true;
         },
         "inner size failed (injected)",
         true,
         {"console", "startup-error"}},
        {"a web engine that does not take the console's cookie",
         [&](shellkit::App& app) {
             setenv("FIXTURE_MODE", "good", 1);
             headless::runtime(app).faults.cookie = true;
         },
         "setting the cookie failed (injected)",
         true,
         {"startup-error"}},
        {"an invalid test root",
         [&](shellkit::App&) { setenv("VORLANE_NATIVE_TEST_ROOT", "vorlane-native-test-1", 1); },
         "VORLANE_NATIVE_TEST_ROOT must be an absolute vorlane-native-test-* directory",
         false,
         {"startup-error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir scratch;
        // The fixture's members are pointed at a fresh scratch bundle and root, and each case
        // builds its own app on them.
        resources = testing::make_resources(scratch.path());
        root = scratch.path() / "vorlane-native-test-case";
        EnvGuard tmpdir_case{"TMPDIR", scratch.path().string()};
        EnvGuard test_root_case{"VORLANE_NATIVE_TEST_ROOT", root.string()};
        EnvGuard mode("FIXTURE_MODE", std::nullopt);
        auto app = testing::make_app(true);
        headless::runtime(*app).resource_dir_answer = resources;
        c.arrange(*app);
        std::string error = c.error;
        // 11 is the length of "{resources}", which is replaced by the case's bundle path.
        if (auto at = error.find("{resources}"); at != std::string::npos)
            error.replace(at, 11, resources.string());

        ::testing::internal::CaptureStderr();
        // Startup counts as handled, so start_shell succeeds, even though the chain failed,
        // because the problem window opened.
        ASSERT_TRUE(start_shell(*app));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Quenmar startup failed: " + error + "\n");
        if (c.diagnostic)
            EXPECT_EQ(testing::read_text(root / "startup-error.txt"),
                      "Quenmar startup failed\n\n" + error + "\n");
        else
            EXPECT_FALSE(fs::exists("vorlane-native-test-1"));
        EXPECT_EQ(app->window_labels(), c.windows);
        // After every failure, no service child is held.
        EXPECT_FALSE(app->state<ServerChild>().child);
        auto& window = headless::window(app->window("startup-error"));
        EXPECT_EQ(window.options().title, "Quenmar \u2014 startup problem");
        EXPECT_EQ(std::get<shellkit::EmbeddedPage>(window.options().content).path,
                  "startup-error.html");
        EXPECT_EQ(window.options().inner_size.width, 760);
        EXPECT_EQ(window.options().min_inner_size->height, 500);
    }
}

// The web engine starts while the service starts, before any window; a start that fails
// before the launch does not start it, and a failed service still leaves only the problem window.
// The console's secret goes to the service in its environment and to the web engine as the
// cookie of the service's host, before the console window exists; it is in no file.
TEST_F(StartupTest, HandsTheSecretToTheServiceAndToTheWebEngineBeforeTheConsoleOpens) {
    EnvGuard mode("FIXTURE_MODE", "good");
    ASSERT_TRUE(start_shell(*app));
    auto& runtime = headless::runtime(*app);
    ASSERT_EQ(runtime.session_cookies.size(), 1u);
    // Each recorded cookie is paired with the number of windows open when it was set. Zero means
    // it was set before the console existed.
    const auto& [cookie, windows_open] = runtime.session_cookies[0];
    EXPECT_EQ(windows_open, 0u);
    EXPECT_EQ(cookie.host, "127.0.0.1");
    EXPECT_EQ(cookie.name, "console_secret");
    // The secret is 64 lowercase hex characters.
    EXPECT_EQ(cookie.value.size(), 64u);
    EXPECT_EQ(cookie.value.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(app->window_labels(), std::vector<std::string>{"console"});

    pid_t pid = app->state<ServerChild>().child->pid();
    // /proc/<pid>/environ holds NUL-separated entries, so appending '\0' to the search matches the
    // whole value.
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entries((std::istreambuf_iterator<char>(environ)), {});
    EXPECT_NE(entries.find(std::string("VORLANE_CONSOLE_SECRET=") + cookie.value + '\0'),
              std::string::npos);
    // No regular file under the test root contains the secret.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(testing::read_text(entry.path()).find(cookie.value), std::string::npos)
            << entry.path();
    }
    // Sends the exit event so the service is killed and reaped before the test ends.
    on_run_event(*app, {.kind = shellkit::RunEvent::Kind::Exit});
}

TEST_F(StartupTest, StartsTheWebEngineWithTheServiceAndShowsNothingBeforeIt) {
    struct Case {
        const char* mode;
        bool remove_python;
        int preparations;
        std::vector<std::string> windows;
    } cases[] = {
        {"good", false, 1, {"console"}},
        {"exit3", false, 1, {"startup-error"}},
        {"good", true, 0, {"startup-error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.remove_python ? ", no Python runtime" : ""));
        TempDir case_dir;
        fs::path case_resources = testing::make_resources(case_dir.path());
        if (c.remove_python) fs::remove(case_resources / kPythonRuntime.relative_path);
        auto case_app = testing::make_app(true);
        auto& runtime = headless::runtime(*case_app);
        runtime.resource_dir_answer = case_resources;
        EnvGuard mode("FIXTURE_MODE", c.mode);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(start_shell(*case_app));
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(runtime.web_engine_preparations, c.preparations);
        if (c.preparations) {
            EXPECT_EQ(runtime.windows_when_web_engine_prepared, 0u) << "no window before";
        }
        EXPECT_EQ(case_app->window_labels(), c.windows);
        on_run_event(*case_app, {.kind = shellkit::RunEvent::Kind::Exit});
    }
}

TEST_F(StartupTest, AStartupProblemWindowThatCannotBeCreatedFailsTheHook) {
    // With window creation failing, the startup-problem window cannot open, so start_shell itself
    // returns the error.
    headless::runtime(*app).faults.create_window = true;
    ::testing::internal::CaptureStderr();
    EnvGuard mode("FIXTURE_MODE", "good");
    auto result = start_shell(*app);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "window creation failed (injected)");
}

// Waits on the loop's descriptor watches until the shell has heard the service's end.
bool wait_until_stopped(shellkit::App& app) {
    // At most 1000 polls 5 ms apart, about 5 seconds, before giving up.
    for (int i = 0; i < 1000 && !service_stopped_state(app); ++i) {
        headless::runtime(app).poll_watches();
        ::usleep(5000);
    }
    return service_stopped_state(app);
}

// A service that dies while the console is up is heard at once: reaped, reported once, its port
// retired, the utility windows closed and the console on the "console stopped" page. Refresh
// starts the chain again on a new port; a restart that fails puts the startup-problem page in
// the console's place.
TEST_F(StartupTest, AServiceThatDiesIsReportedAndRefreshStartsItAgain) {
    EnvGuard mode("FIXTURE_MODE", "good");
    int status = app->run([&](shellkit::App& app, const shellkit::RunEvent& event) {
        // Other events go to on_run_event. The Ready event is handled only by this body and is not
        // forwarded.
        if (event.kind != shellkit::RunEvent::Kind::Ready) return on_run_event(app, event);
        auto console = app.window("console");
        ASSERT_TRUE(console);
        const std::string first_url = console->url().value();
        // A utility window on the service's URL lets the test see utility windows closed when the
        // service dies.
        ASSERT_TRUE(app.create_window({.label = "settings",
                                       .content = shellkit::ExternalUrl{first_url + "setup"},
                                       .title = "Settings"}));
        pid_t pid = app.state<ServerChild>().child->pid();

        ::testing::internal::CaptureStderr();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(wait_until_stopped(app));
        // Drains the runtime so the window closing and the console's navigation have been applied.
        headless::runtime(app).drain();
        EXPECT_EQ(
            ::testing::internal::GetCapturedStderr(),
            "Quenmar: the local Quenmar service stopped unexpectedly (signal: 9 (SIGKILL))\n");
        EXPECT_FALSE(app.state<ServerChild>().child);
        EXPECT_NE(::kill(pid, 0), 0) << "reaped, no zombie";
        EXPECT_EQ(app.window_labels(), std::vector<std::string>{"console"});
        EXPECT_EQ(console->url().value(), "shellkit://localhost/console-stopped.html");
        // The old port is refused both for showing in a window and for navigation.
        EXPECT_FALSE(app.shows_in_window(first_url)) << "the dead port is never loaded again";
        EXPECT_FALSE(headless::window(console).navigate(first_url));
        std::string log = testing::read_text(root / "station.log");
        EXPECT_NE(log.find(" shell: the local Quenmar service stopped unexpectedly (signal: 9 "
                           "(SIGKILL))\n"),
                  std::string::npos)
            << log;
        // Settings cannot open on a console without a service.
        dispatch_menu_command(app, "settings", {});
        headless::runtime(app).drain();
        EXPECT_EQ(app.window_labels(), std::vector<std::string>{"console"});

        // Refresh restarts the chain at once, and the console moves to a new port.
        dispatch_menu_command(app, "refresh-ui", {});
        EXPECT_FALSE(service_stopped_state(app));
        ASSERT_TRUE(app.state<ServerChild>().child);
        const std::string second_url = console->url().value();
        EXPECT_TRUE(second_url.starts_with("http://127.0.0.1:"));
        EXPECT_NE(second_url, first_url);
        EXPECT_TRUE(fs::is_empty(root / "runtime")) << "the ready file is deleted";
        log = testing::read_text(root / "station.log");
        EXPECT_NE(log.find("shell: the local Quenmar service runs again on port"),
                  std::string::npos)
            << log;

        // The second service dies too, and the bundle has lost its Python runtime meanwhile.
        ::testing::internal::CaptureStderr();
        ::kill(app.state<ServerChild>().child->pid(), SIGKILL);
        ASSERT_TRUE(wait_until_stopped(app));
        // Without the Python runtime, the next restart fails before any launch.
        fs::remove(resources / "vendor/python-runtime/bin/python3");
        dispatch_menu_command(app, "refresh-ui", {});
        std::string lines = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(lines.find("Quenmar startup failed: bundled Python runtime executable file is "
                             "missing at"),
                  std::string::npos)
            << lines;
        // The failed restart shows the problem page in the console window, not in a separate
        // window.
        EXPECT_EQ(console->url().value(), "shellkit://localhost/startup-error.html");
        EXPECT_TRUE(service_stopped_state(app)) << "a later Refresh tries again";
        EXPECT_TRUE(testing::read_text(root / "startup-error.txt")
                        .starts_with("Quenmar startup failed\n\n"));
        // Ends the run, so `status` below is 0.
        app.exit(0);
    });
    EXPECT_EQ(status, 0);
}

// A shell already holds the data directory but gives no answer: this start says so on standard
// error and in a message, and ends with status 1 once the message is dismissed.
TEST_F(StartupTest, ASecondStartThatGetsNoAnswerSaysSoAndEndsWithOne) {
    fs::create_directories(root);
    auto holder = testing::make_app(true);
    // The holder claims the data directory first, so this app's run finds it held and gets no
    // answer.
    ASSERT_EQ(claim_instance(*holder, root).value(), InstanceClaim::Holder);
    ::testing::internal::CaptureStderr();
    int status = app->run(on_run_event);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quenmar did not start: another Quenmar holds its data directory and gave no answer "
              "within 2 seconds\n");
    EXPECT_EQ(status, 1);
    ASSERT_EQ(headless::runtime(*app).messages.size(), 1u);
    EXPECT_EQ(headless::runtime(*app).messages[0].request.kind, shellkit::MessageKind::Error);
    EXPECT_NE(headless::runtime(*app).messages[0].request.message.find(
                  "Quenmar is already running but does not answer"),
              std::string::npos);
    // No window opens and no diagnostic file is written for this case.
    EXPECT_EQ(app->window_labels(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root / "startup-error.txt"));
}

TEST(ExitTest, OnlyTheExitEventKillsAndReapsTheService) {
    auto app = testing::make_app(true);
    // Exit is tolerated before ServerChild state is registered, and again with no child held.
    on_run_event(*app, {.kind = shellkit::RunEvent::Kind::Exit});  // state not yet registered
    app->manage<ServerChild>();
    on_run_event(*app, {.kind = shellkit::RunEvent::Kind::Exit});  // nothing held

    auto& slot = app->state<ServerChild>();
    slot.child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}}).value();
    pid_t pid = slot.child->pid();
    // Only Exit, not ExitRequested, stops the service.
    on_run_event(*app, {.kind = shellkit::RunEvent::Kind::ExitRequested});
    EXPECT_EQ(::kill(pid, 0), 0) << "an exit request alone leaves the service running";
    on_run_event(*app, {.kind = shellkit::RunEvent::Kind::Exit});
    EXPECT_FALSE(slot.child);
    EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
}

TEST(ExitTest, AServiceThatAlreadyEndedIsReapedWithoutASignal) {
    auto app = testing::make_app(true);
    app->manage<ServerChild>();
    auto& slot = app->state<ServerChild>();
    slot.child = ChildProcess::spawn({.program = "/bin/true"}).value();
    ASSERT_TRUE(slot.child->wait());
    // A signal to the reaped process id would fail (or hit another process); none is sent.
    EXPECT_TRUE(slot.child->kill());
    // Exit with an already reaped child still clears the slot.
    on_run_event(*app, {.kind = shellkit::RunEvent::Kind::Exit});
    EXPECT_FALSE(slot.child);
}

}  // namespace
}  // namespace quenmar
