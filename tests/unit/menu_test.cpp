/*
 * Checks the application menu tree, the scripts its commands inject, and how build_menu,
 * dispatch_menu_command and apply_zoom act on the headless shell backend. Each test runs inside
 * testing::run_app, which supplies an App whose windows record calls, scripts, zoom and menus
 * instead of drawing them. Its runtime can be told to fail single operations through its faults
 * flags. The build_menu tests steer the test-root variable and TMPDIR through EnvGuard to show
 * that the zoom receipt path is set up in test mode alone. The zoom tests follow the shared
 * ZoomLevel factor through next_zoom_factor, the focus target and the receipt file.
 */
#include <gtest/gtest.h>

#include "menu.hpp"
#include "shell.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quenmar {
namespace {

using testing::EnvGuard;
using testing::TempDir;
namespace fs = std::filesystem;
namespace headless = shellkit::headless;
using Strings = std::vector<std::string>;

// One line per entry: "id|label|accelerator" for own items, the label for standard ones, "-"
// for separators.
Strings describe(const shellkit::Submenu& submenu) {
    // Entries are told apart by the variant alternative they hold: a Separator, an own MenuItem,
    // and anything else is treated as a predefined item whose visible text entry_label builds with
    // the application name passed here.
    Strings lines;
    for (const auto& entry : submenu.entries) {
        if (std::holds_alternative<shellkit::Separator>(entry)) {
            lines.emplace_back("-");
        } else if (const auto* own = std::get_if<shellkit::MenuItem>(&entry)) {
            // A disabled own item fails the enclosing test where it is described, without changing
            // the line it produces.
            EXPECT_TRUE(own->enabled);
            // A missing accelerator leaves an empty last field, so an item without one ends in a
            // bare "|".
            lines.push_back(own->id + "|" + own->label + "|" + own->accelerator.value_or(""));
        } else {
            lines.push_back("standard " + shellkit::entry_label(entry, "Quenmar"));
        }
    }
    return lines;
}

TEST(MenuTreeTest, SixSubmenusWithTheirItemsInOrder) {
    const shellkit::Menu menu = application_menu();
    Strings titles;
    for (const auto& submenu : menu.submenus) titles.push_back(submenu.title);
    EXPECT_EQ(titles, (Strings{"Quenmar", "File", "Edit", "View", "Window", "Help"}));
    // The titles check above is only an EXPECT, so this ASSERT stops the test before the fixed
    // indices below could read past a shorter list.
    ASSERT_EQ(menu.submenus.size(), 6u);
    EXPECT_EQ(describe(menu.submenus[0]),
              (Strings{"standard About Quenmar", "-", "settings|Settings\u2026|CmdOrCtrl+,", "-",
                       "standard Hide Quenmar", "standard Hide Others", "standard Show All", "-",
                       "standard Quit Quenmar"}));
    EXPECT_EQ(describe(menu.submenus[1]),
              (Strings{"nav-ingest-new|Add Footage\u2026|CmdOrCtrl+O", "-",
                       "export-clipmap|Export Clip Map\u2026|", "-", "standard Close Window"}));
    EXPECT_EQ(describe(menu.submenus[2]),
              (Strings{"standard Undo", "standard Redo", "-", "standard Cut", "standard Copy",
                       "standard Paste", "standard Select All"}));
    EXPECT_EQ(describe(menu.submenus[3]),
              (Strings{"nav-ingest|Ingest|CmdOrCtrl+1", "nav-review|Review|CmdOrCtrl+2",
                       "nav-publish|Deliver|CmdOrCtrl+3", "nav-handoff|Handoff|CmdOrCtrl+4",
                       "nav-library|Library|CmdOrCtrl+5", "-", "zoom-in|Zoom In|CmdOrCtrl+=",
                       "zoom-out|Zoom Out|CmdOrCtrl+-", "actual-size|Actual Size|CmdOrCtrl+0"}));
    EXPECT_EQ(describe(menu.submenus[4]), (Strings{"standard Minimize", "standard Maximize"}));
    EXPECT_EQ(describe(menu.submenus[5]),
              (Strings{"help-guide|Quenmar Help|CmdOrCtrl+Shift+/", "help-terms|Operator Terms|",
                       "-", "refresh-ui|Refresh Quenmar|"}));

    // The About item carries exactly the name and version.
    const auto& about = std::get<shellkit::PredefinedItem>(menu.submenus[0].entries[0]);
    // The About metadata is optional, and the ASSERT guards the dereferences that follow.
    ASSERT_TRUE(about.about);
    EXPECT_EQ(about.about->name, "Quenmar");
    EXPECT_EQ(about.about->version, "0.1.0");
    EXPECT_TRUE(shellkit::check_accelerators(menu));
}

TEST(MenuTreeTest, ScriptsAreExact) {
    EXPECT_EQ(section_click_script("ingest"),
              "document.querySelector('nav button[data-v=\"ingest\"]')?.click();");
    // The length pins the add-footage script exactly without restating it, and the search shows it
    // contains no semicolon followed by a space.
    EXPECT_EQ(kAddFootageScript.size(), 197u);
    EXPECT_EQ(kAddFootageScript.find("; "), std::string_view::npos);
    EXPECT_EQ(kReloadScript, "location.reload();");
}

// build_menu: the receipt path in test mode only, and an invalid test root builds nothing.
class BuildMenuTest : public ::testing::Test {
  protected:
    TempDir dir;
    // The name matches the vorlane-native-test-* pattern that the test root must follow.
    fs::path root = dir.path() / "vorlane-native-test-menu";
    fs::path terminology = dir.path() / "terminology.md";
    // TMPDIR points at the same temporary directory, so root lies beneath the system temporary
    // directory, as test-root resolution requires.
    EnvGuard tmpdir{"TMPDIR", dir.path().string()};
};

TEST_F(BuildMenuTest, OutsideTestModeNoReceiptAndTheDataDirectoryIsNotAsked) {
    // Passing nullopt unsets the variable for the test's duration, which is release mode.
    EnvGuard unset("VORLANE_NATIVE_TEST_ROOT", std::nullopt);
    auto app = testing::run_app([&](shellkit::App& app) {
        // Asking for the data directory would fail; build_menu must not ask.
        headless::runtime(app).app_data_dir_answer = shellkit::fail("no data directory");
        ASSERT_TRUE(build_menu(app, terminology));
        ASSERT_NE(app.menu(), nullptr);
        auto& console = headless::window(app.window("console"));
        EXPECT_EQ(console.menu, app.menu()) << "shown in the window";
        EXPECT_TRUE(console.activate_menu_entry("Zoom In"));
        // One zoom-in step from the starting factor 1.0 gives 1.25, as in the ZoomTest cases.
        EXPECT_EQ(console.zoom, 1.25);
    });
    EXPECT_FALSE(fs::exists(root));
    // An empty temporary directory shows that no receipt was written anywhere beneath it, not just
    // in root.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(BuildMenuTest, InTestModeTheReceiptGoesIntoTheTestRoot) {
    EnvGuard set("VORLANE_NATIVE_TEST_ROOT", root.string());
    // The root exists before build_menu runs.
    fs::create_directories(root);
    testing::run_app([&](shellkit::App& app) {
        ASSERT_TRUE(build_menu(app, terminology));
        EXPECT_TRUE(headless::window(app.window("console")).activate_menu_entry("Zoom Out"));
    });
    // One zoom-out from 1.0 gives 0.8, and the file holds exactly what render_zoom_receipt renders
    // for that command and factor.
    EXPECT_EQ(testing::read_text(root / "native-window-zoom.json"),
              render_zoom_receipt("zoom-out", 0.8));
}

TEST_F(BuildMenuTest, AnInvalidTestRootFailsAndInstallsNothing) {
    // A relative value fails the absolute-path rule even though its name fits the pattern.
    EnvGuard relative("VORLANE_NATIVE_TEST_ROOT", "vorlane-native-test-1");
    testing::run_app([&](shellkit::App& app) {
        auto built = build_menu(app, terminology);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().text,
                  "VORLANE_NATIVE_TEST_ROOT must be an absolute vorlane-native-test-* directory");
        EXPECT_EQ(app.menu(), nullptr);
        // A failed build leaves neither the app nor the console window with a menu.
        EXPECT_EQ(headless::window(app.window("console")).menu, nullptr);
    });
}

// Dispatch on the headless backend, with the handler's state as build_menu captures it.
struct Dispatch {
    shellkit::App& app;
    // Passed to each call, as build_menu captures it; {} gives a default-constructed state with no
    // receipt path given.
    MenuCommandState state;
    void operator()(std::string_view id) { dispatch_menu_command(app, id, state); }
};

TEST(DispatchTest, SectionCommandsShowFocusAndClickTheNavigationButton) {
    // export-clipmap goes to the handoff section, just as nav-handoff does.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"nav-ingest", "ingest"},   {"nav-review", "review"},      {"nav-publish", "publish"},
        {"nav-handoff", "handoff"}, {"export-clipmap", "handoff"}, {"nav-library", "library"}};
    for (const auto& [id, section] : cases) {
        SCOPED_TRACE(id);
        testing::run_app([&](shellkit::App& app) {
            auto& console = headless::window(app.window("console"));
            // The window starts minimised, and the call log is cleared so only the dispatch's
            // calls are recorded.
            console.minimized = true;
            console.calls.clear();
            Dispatch{app, {}}(id);
            EXPECT_EQ(console.scripts, Strings{section_click_script(section)});
            // Show and focus come before the script runs, and no unminimize call appears.
            EXPECT_EQ(console.calls, (Strings{"show", "focus", "eval"}));
            EXPECT_TRUE(console.minimized) << "not un-minimised";
        });
    }
}

// Two separate scripts reach the window, the ingest click first and then the add-footage script.
TEST(DispatchTest, AddFootageClicksIngestThenRunsItsScriptSeparately) {
    testing::run_app([&](shellkit::App& app) {
        Dispatch{app, {}}("nav-ingest-new");
        EXPECT_EQ(headless::window(app.window("console")).scripts,
                  (Strings{section_click_script("ingest"), std::string(kAddFootageScript)}));
    });
}

TEST(DispatchTest, WindowFailuresAreIgnoredAndTheRemainingStepsRun) {
    testing::run_app([&](shellkit::App& app) {
        auto& faults = headless::runtime(app).faults;
        // Failing show and focus still lets both scripts be evaluated, which the count below
        // shows.
        faults.show = faults.focus = true;
        ::testing::internal::CaptureStderr();
        Dispatch{app, {}}("nav-ingest-new");
        auto& console = headless::window(app.window("console"));
        EXPECT_EQ(console.scripts.size(), 2u);
        faults.eval = true;
        Dispatch{app, {}}("nav-review");
        // Failed show, focus and eval steps write nothing to stderr.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    });
}

// With only an "other" window there is no console. The presenter commands are left out of the list
// because they open their own windows.
TEST(DispatchTest, WithoutAConsoleEveryCommandButThePresentersIsASilentNoOp) {
    testing::run_app(
        [&](shellkit::App& app) {
            ::testing::internal::CaptureStderr();
            // Unknown, empty and differently cased identifiers are included, so matching is exact
            // and case-sensitive.
            for (const char* id : {"nav-ingest", "nav-ingest-new", "export-clipmap", "zoom-in",
                                   "refresh-ui", "unknown", "", "Nav-Ingest"})
                Dispatch{app, {}}(id);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
            auto& other = headless::window(app.window("other"));
            EXPECT_TRUE(other.scripts.empty());
            EXPECT_EQ(other.zoom, 1.0);
            // Zoom-in found no target, so both the window and the stored factor stay at 1.0.
            EXPECT_EQ(app.state<ZoomLevel>().factor, 1.0);
        },
        {"other"});
}

TEST(DispatchTest, UnknownIdentifiersAndStandardItemsDoNothingOfTheShells) {
    TempDir dir;
    testing::run_app([&](shellkit::App& app) {
        ASSERT_TRUE(build_menu(app, dir.path() / "terms.md"));
        auto& console = headless::window(app.window("console"));
        console.calls.clear();
        // The trailing space is not trimmed, so this identifier matches nothing, and "quit" is not
        // an own identifier.
        Dispatch{app, {}}("nav-ingest ");
        Dispatch{app, {}}("quit");
        EXPECT_TRUE(console.activate_menu_entry("Copy"));
        EXPECT_TRUE(console.scripts.empty());
        // Copy reaches the window as an edit command from the shell, not as a script.
        EXPECT_EQ(console.edits, std::vector<shellkit::EditCommand>{shellkit::EditCommand::Copy});
        EXPECT_TRUE(console.activate_menu_entry("About Quenmar"));
        // About is handled by the runtime with the name and version carried on the About item.
        EXPECT_EQ(headless::runtime(app).abouts, Strings{"Quenmar 0.1.0"});
        // Only the console exists, so none of these commands opened a window.
        EXPECT_TRUE(app.window_labels() == Strings{"console"});
    });
}

TEST(DispatchTest, QuitFromTheMenuEndsThroughTheExitPath) {
    TempDir dir;
    std::vector<shellkit::RunEvent::Kind> kinds;
    shellkit::Builder builder;
    builder.on_setup([&](shellkit::App& app) -> shellkit::Result<> {
        app.manage<ZoomLevel>();
        // SK_TRY returns the error from setup if the console cannot be created, so build_menu
        // never runs without it.
        SK_TRY(app.create_window({.label = "console",
                                  .content = shellkit::ExternalUrl{"http://127.0.0.1:1/"},
                                  .title = "Quenmar"}));
        return build_menu(app, dir.path() / "terms.md");
    });
    // The app is built with a real context and run through its event loop rather than run_app.
    auto app = builder.build(create_context_on_worker()).value();
    int status = app->run([&](shellkit::App& app, const shellkit::RunEvent& event) {
        kinds.push_back(event.kind);
        // Quit is activated once the app reports Ready, and the recorded kinds show it passing
        // through ExitRequested to Exit with status 0.
        if (event.kind == shellkit::RunEvent::Kind::Ready) {
            EXPECT_TRUE(
                headless::window(app.window("console")).activate_menu_entry("Quit Quenmar"));
        }
    });
    EXPECT_EQ(status, 0);
    using Kind = shellkit::RunEvent::Kind;
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Ready, Kind::ExitRequested, Kind::Exit}));
}

// The first of settings, help, console with keyboard focus, else the console, else none.
TEST(DispatchTest, RefreshReloadsTheFocusTarget) {
    struct Case {
        const char* name;
        Strings windows;
        std::string focused;  // empty: none
        bool query_fails;
        std::string target;  // empty: none
    };
    // When the focus query fails, the focused help window is not trusted and the console is
    // chosen. A help window can be a target with no console present.
    const std::vector<Case> cases{
        {"focused settings", {"console", "settings", "help"}, "settings", false, "settings"},
        {"focused help", {"console", "settings", "help"}, "help", false, "help"},
        {"focused console", {"console", "help"}, "console", false, "console"},
        {"nothing focused", {"console", "settings"}, "", false, "console"},
        {"another window focused", {"console", "other"}, "other", false, "console"},
        {"focus queries fail", {"console", "help"}, "help", true, "console"},
        {"no console", {"other"}, "", false, ""},
        {"help focused without a console", {"help"}, "help", false, "help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::run_app(
            [&](shellkit::App& app) {
                auto& runtime = headless::runtime(app);
                // nullptr leaves no window focused.
                runtime.focus_only(c.focused.empty() ? nullptr
                                                     : &headless::window(app.window(c.focused)));
                runtime.faults.focus_query = c.query_fails;
                auto target = focus_target(app);
                // A missing target compares as an empty label.
                EXPECT_EQ(target ? target->label() : "", c.target);
                Dispatch{app, {}}("refresh-ui");
                for (const auto& label : c.windows) {
                    const auto& scripts = headless::window(app.window(label)).scripts;
                    // Exactly the target gets the reload script, and every other window gets none.
                    EXPECT_EQ(scripts,
                              label == c.target ? Strings{"location.reload();"} : Strings{})
                        << label;
                }
            },
            c.windows);
    }
}

TEST(DispatchTest, OperatorTermsOpensTheDocumentWithTheDesktopOpener) {
    testing::run_app([&](shellkit::App& app) {
        auto& runtime = headless::runtime(app);
        // The document path comes from the state, and the desktop opener receives it as its single
        // argument.
        Dispatch{app, {.terminology = "/bundle/Resources/docs/terminology.md"}}("help-terms");
        ASSERT_EQ(runtime.spawned.size(), 1u);
        EXPECT_EQ(runtime.spawned[0].program, "xdg-open");
        EXPECT_EQ(runtime.spawned[0].args, Strings{"/bundle/Resources/docs/terminology.md"});
        runtime.faults.spawn = true;
        ::testing::internal::CaptureStderr();
        // With spawning made to fail, the command still writes nothing to stderr.
        Dispatch{app, {.terminology = "/x"}}("help-terms");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a failed start is ignored";
    });
}

TEST(DispatchTest, SettingsAndHelpPresentTheirWindowsAndReportFailuresOnce) {
    testing::run_app([&](shellkit::App& app) {
        Dispatch{app, {}}("settings");
        Dispatch{app, {}}("help-guide");
        // Windows appear in the order they were created, after the console.
        EXPECT_EQ(app.window_labels(), (Strings{"console", "settings", "help"}));
        EXPECT_EQ(app.window("settings")->url().value(), "http://127.0.0.1:4317/setup?mode=window");
        EXPECT_EQ(app.window("help")->url().value(), "http://127.0.0.1:4317/help?mode=window");
    });
    testing::run_app([&](shellkit::App& app) {
        headless::runtime(app).faults.create_window = true;
        ::testing::internal::CaptureStderr();
        Dispatch{app, {}}("settings");
        Dispatch{app, {}}("help-guide");
        // Each failure writes one line naming the window title and the runtime's error.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Quenmar Settings failed to open: window creation failed (injected)\n"
                  "Quenmar Help failed to open: window creation failed (injected)\n");
    });
}

TEST(ZoomTest, StepsFromAnyFactor) {
    struct Case {
        const char* command;
        double from;
        std::optional<double> to;
    };
    // Cases trace the step table. 0.5 and 3.0 are the ends, so stepping past them keeps them, and
    // 100.0 and 0.0 land on them. A factor between steps counts as the nearest step: 1.1 counts as
    // 1.0, giving 1.25 or 0.8. 0.735, equally far from 0.67 and 0.8, counts as 0.67, giving 0.8 or
    // 0.5. 1.0 + 1e-16 rounds to exactly 1.0 as a double. Commands other than the exact zoom
    // identifiers give nullopt.
    const std::vector<Case> cases{
        {"zoom-in", 1.0, 1.25},         {"zoom-out", 1.0, 0.8},
        {"actual-size", 2.5, 1.0},      {"zoom-in", 3.0, 3.0},
        {"zoom-out", 0.5, 0.5},         {"zoom-out", 0.8, 0.67},
        {"zoom-in", 0.67, 0.8},         {"zoom-in", 1.1, 1.25},
        {"zoom-out", 1.1, 0.8},         {"zoom-in", 0.735, 0.8},
        {"zoom-out", 0.735, 0.5},       {"zoom-in", 100.0, 3.0},
        {"zoom-out", 0.0, 0.5},         {"zoom-in", 1.0 + 1e-16, 1.25},
        {"Zoom-In", 1.0, std::nullopt}, {"nav-review", 1.0, std::nullopt},
    };
    for (const Case& c : cases) {
        // std::to_string prints the factor with six decimals in the trace.
        SCOPED_TRACE(std::string(c.command) + " from " + std::to_string(c.from));
        EXPECT_EQ(next_zoom_factor(c.command, c.from), c.to);
    }
}

TEST(ZoomTest, TheReceiptIsExact) {
    // The factor is printed with two decimals and the percent as a whole number, so 0.67 appears
    // as 67.
    EXPECT_EQ(render_zoom_receipt("zoom-out", 0.67),
              "{\n"
              "  \"schema\": 1,\n"
              "  \"evidence_boundary\": \"test-root-only native content-zoom command result; "
              "proves the packaged shell applied the requested factor, not visual reflow, "
              "assistive-technology output, or human comprehension\",\n"
              "  \"command\": \"zoom-out\",\n"
              "  \"zoom_factor\": 0.67,\n"
              "  \"zoom_percent\": 67\n"
              "}\n");
    EXPECT_NE(render_zoom_receipt("actual-size", 1.0)
                  .find("\"zoom_factor\": 1.00,\n  "
                        "\"zoom_percent\": 100\n}\n"),
              std::string::npos);
    EXPECT_NE(render_zoom_receipt("zoom-in", 3.0)
                  .find("\"zoom_factor\": 3.00,\n  "
                        "\"zoom_percent\": 300\n"),
              std::string::npos);
}

class ZoomSequenceTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path receipt = dir.path() / "native-window-zoom.json";
    // Returns the "zoom_factor" line up to, but not including, its newline, so it ends in the
    // comma shown below.
    std::string zoom_factor_line() {
        std::string text = testing::read_text(receipt);
        auto at = text.find("\"zoom_factor\"");
        return text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(ZoomSequenceTest, FiveZoomOutsStopAtTheSmallestStepAndRewriteTheReceipt) {
    testing::run_app([&](shellkit::App& app) {
        auto& console = headless::window(app.window("console"));
        std::vector<double> seen;
        Strings lines;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(apply_zoom(app, "zoom-out", receipt));
            seen.push_back(console.zoom);
            lines.push_back(zoom_factor_line());
            EXPECT_EQ(app.state<ZoomLevel>().factor, console.zoom);
        }
        // Zoom-out goes 1.0 to 0.8 to 0.67 to 0.5 and then stays at the smallest step.
        EXPECT_EQ(seen, (std::vector<double>{0.8, 0.67, 0.5, 0.5, 0.5}));
        EXPECT_EQ(lines[1], "\"zoom_factor\": 0.67,");
        EXPECT_EQ(testing::read_text(receipt), render_zoom_receipt("zoom-out", 0.5));
        // The window's zoom is set on each of the five calls, including those where the factor no
        // longer changes.
        EXPECT_EQ(std::ranges::count(console.calls, "zoom"), 5) << "set again at the end";

        ASSERT_TRUE(apply_zoom(app, "actual-size", receipt));
        EXPECT_EQ(testing::read_text(receipt), render_zoom_receipt("actual-size", 1.0));
        // Seven zoom-ins from 1.0 end at the 3.0 ceiling.
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(apply_zoom(app, "zoom-in", receipt));
        EXPECT_EQ(console.zoom, 3.0);
        EXPECT_EQ(testing::read_text(receipt), render_zoom_receipt("zoom-in", 3.0));
    });
}

TEST_F(ZoomSequenceTest, OneFactorIsSharedAndOnlyTheFocusTargetIsZoomed) {
    testing::run_app(
        [&](shellkit::App& app) {
            auto& runtime = headless::runtime(app);
            auto& console = headless::window(app.window("console"));
            auto& help = headless::window(app.window("help"));
            // With help focused, help is the target and the console is left alone.
            runtime.focus_only(&help);
            ASSERT_TRUE(apply_zoom(app, "zoom-in", std::nullopt));
            EXPECT_EQ(help.zoom, 1.25);
            EXPECT_EQ(console.zoom, 1.0);
            runtime.focus_only(nullptr);
            ASSERT_TRUE(apply_zoom(app, "zoom-in", std::nullopt));
            // The step starts from the stored 1.25, which the console never showed, and gives 1.5.
            EXPECT_EQ(console.zoom, 1.5) << "from the stored factor, not the console's own";
            EXPECT_EQ(help.zoom, 1.25);
        },
        {"console", "help"});
    // With no receipt path, apply_zoom writes no file.
    EXPECT_FALSE(fs::exists(receipt)) << "no receipt path, no file";
}

TEST_F(ZoomSequenceTest, FromAFactorBetweenStepsTheNearestStepCounts) {
    testing::run_app([&](shellkit::App& app) {
        // Writing the state directly puts the factor between steps.
        app.state<ZoomLevel>().factor = 1.1;
        ASSERT_TRUE(apply_zoom(app, "zoom-in", receipt));
        EXPECT_EQ(app.state<ZoomLevel>().factor, 1.25);
        app.state<ZoomLevel>().factor = 1.1;
        ASSERT_TRUE(apply_zoom(app, "zoom-out", receipt));
        EXPECT_EQ(app.state<ZoomLevel>().factor, 0.8);
    });
}

TEST_F(ZoomSequenceTest, FailuresLeaveTheFactorAndTheReceiptAsTheyWere) {
    testing::run_app([&](shellkit::App& app) {
        ASSERT_TRUE(apply_zoom(app, "zoom-in", receipt));
        const std::string before = testing::read_text(receipt);

        // The page cannot be zoomed: the error goes up, nothing is stored or written.
        headless::runtime(app).faults.zoom = true;
        ::testing::internal::CaptureStderr();
        // The zoom fault makes dispatch report one stderr line while the factor and receipt bytes
        // stay as they were.
        dispatch_menu_command(app, "zoom-in", {.terminology = {}, .zoom_receipt = receipt});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Quenmar native zoom failed: zoom failed (injected)\n");
        EXPECT_EQ(app.state<ZoomLevel>().factor, 1.25);
        EXPECT_EQ(testing::read_text(receipt), before);
        headless::runtime(app).faults.zoom = false;

        // The receipt cannot be written: one line, and the zoom stands.
        ::testing::internal::CaptureStderr();
        // A receipt in a missing directory cannot be written. apply_zoom still succeeds, reports
        // the OS error once, and keeps the advance from 1.25 to 1.5.
        EXPECT_TRUE(apply_zoom(app, "zoom-in", dir.path() / "missing" / "receipt.json"));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Quenmar native zoom receipt failed: No such file or directory (os error 2)\n");
        EXPECT_EQ(app.state<ZoomLevel>().factor, 1.5);
    });
}

TEST_F(ZoomSequenceTest, WithoutATargetNothingChanges) {
    testing::run_app(
        [&](shellkit::App& app) {
            // With no target, apply_zoom succeeds but changes nothing, and a non-zoom identifier
            // also succeeds.
            ASSERT_TRUE(apply_zoom(app, "zoom-in", receipt));
            EXPECT_EQ(app.state<ZoomLevel>().factor, 1.0);
            EXPECT_EQ(headless::window(app.window("other")).zoom, 1.0);
            ASSERT_TRUE(apply_zoom(app, "nav-review", receipt));
        },
        {"other"});
    EXPECT_FALSE(fs::exists(receipt));
}

}  // namespace
}  // namespace quenmar
