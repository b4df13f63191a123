// The dialog and window-state facilities on the headless backend: what core decides (arguments,
// answers, the state file, where a restored window goes), with the backend's side scripted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "shellkit/app.hpp"
#include "shellkit/headless.hpp"
#include "shellkit/plugins.hpp"
#include "shellkit/window_state.hpp"
#include "support/test_pages.hpp"

namespace shellkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every command of both facilities is granted to local pages in "main" by `facility_context`, so
// the tests exercise the facilities rather than the permission check.
const char* const kFacilityCommands[] = {"dialog.message",       "dialog.open",
                                         "dialog.save",          "window_state.file_name",
                                         "window_state.restore", "window_state.save"};

// The product name set here becomes the default title of a message dialog, as the dialog test
// checks.
Context facility_context() {
    Context context;
    context.identity = {.product_name = "Quenmar",
                        .version = {1, 2, 3, "", ""},
                        .identifier = "com.vorlane.shell.facilities"};
    context.global_script_api = true;
    for (const char* command : kFacilityCommands)
        context.commands[command] = {testing::local_grant_for(command, {"main"})};
    return context;
}

// 800×600 is the size a window gets when nothing is restored. The 400×300 minimum is what restored
// sizes are held to.
WindowOptions options(std::string label) {
    WindowOptions window;
    window.label = std::move(label);
    window.title = window.label;
    window.content = EmbeddedPage{"index.html"};
    window.inner_size = {800, 600};
    window.min_inner_size = LogicalSize{400, 300};
    return window;
}

// An application on the headless backend with the given facilities and a window "main"; its
// page's calls are settled into {ok, value} or {ok, error}.
struct Fixture {
    std::unique_ptr<App> app;

    // When a directory is given, the headless runtime reports it as the application's
    // configuration directory, so the window-state file is written in the test's scratch
    // directory.
    explicit Fixture(std::vector<Plugin> plugins, const fs::path& config_dir = {}) {
        Builder builder;
        for (auto& plugin : plugins) builder.plugin(std::move(plugin));
        app = std::move(*builder.build(facility_context()));
        if (!config_dir.empty()) headless::runtime(*app).app_config_dir_answer = config_dir;
    }

    headless::HeadlessRuntime& runtime() { return headless::runtime(*app); }

    // Sends one command as the page would, runs queued work with `drain` so the reply arrives
    // before returning, and returns the reply without its `id`. If no reply comes, the result is
    // null.
    json call(const std::string& window, const std::string& command, const json& args) {
        auto& page = headless::window(app->window(window));
        json settled;
        page.on_bridge_script = [&](std::string_view script) {
            // Only reply deliveries are captured. Their argument is a JS string literal holding
            // JSON text, so after the prefix and the two closing characters are cut, it is parsed
            // once to get the string and again to get the reply.
            const std::string_view prefix = "window.__shellkitRelay.deliver('shellkit:reply', ";
            if (!script.starts_with(prefix)) return;
            std::string_view literal =
                script.substr(prefix.size(), script.size() - prefix.size() - 2);
            settled = json::parse(json::parse(literal).get<std::string>());
            settled.erase("id");
        };
        page.send_from_page("t:1\n" + json{{"cmd", command}, {"args", args}}.dump());
        runtime().drain();
        // The hook captures the local `settled` by reference and must not outlive this call.
        page.on_bridge_script = nullptr;
        return settled;
    }
};

// The two shapes a settled call takes, used as expected values.
json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json error(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// Each declared facility makes the plug-in of its name, with a page script and its calls; the
// names are what a configuration lists.
TEST(FacilityDeclarations, NameTheirOwnPlugins) {
    std::vector<std::string_view> names;
    // Each declared facility must build a plug-in of the same name that has a script and calls.
    // Looking the name up must return that same declaration.
    for (const auto& declared : plugins::facilities()) {
        Plugin plugin = declared.make();
        EXPECT_EQ(plugin.name, declared.name);
        EXPECT_FALSE(plugin.script.empty()) << plugin.name;
        EXPECT_FALSE(plugin.calls.empty()) << plugin.name;
        EXPECT_EQ(plugins::facility(declared.name), &declared);
        names.push_back(declared.name);
    }
    // The order of declaration is part of what is checked, and a near name such as "dialogs" finds
    // nothing.
    EXPECT_EQ(names, (std::vector<std::string_view>{"dialog", "window_state"}));
    EXPECT_EQ(plugins::facility("dialogs"), nullptr);
}

// Core decodes the page's arguments into the dialog the backend draws, attached to the calling
// window, and shapes what the user chose: a path, a list for multiple choices, null on cancel.
TEST(DialogFacility, DecodesArgumentsAndShapesAnswers) {
    Fixture fixture({plugins::dialog()});
    ASSERT_TRUE(fixture.app->create_window(options("main")));
    auto& runtime = fixture.runtime();
    using Kind = FileDialogRequest::Kind;

    // Each scripted answer is used up by one dialog. Once the list is empty, the next dialog
    // behaves as if the user cancelled.
    runtime.file_dialog_answers = {std::vector<fs::path>{"/media/card A"}};
    EXPECT_EQ(
        fixture.call("main", "dialog.open",
                     {{"folders", true}, {"title", "Choose the card"}, {"start_folder", "/"}}),
        ok("/media/card A"));
    ASSERT_EQ(runtime.file_dialogs.size(), 1u);
    // The dialog's parent is the window whose page made the call.
    EXPECT_EQ(runtime.file_dialogs[0].parent, "main");
    EXPECT_EQ(runtime.file_dialogs[0].request.kind, Kind::OpenFolders);
    EXPECT_EQ(runtime.file_dialogs[0].request.title, "Choose the card");
    EXPECT_EQ(runtime.file_dialogs[0].request.start_folder, fs::path("/"));
    // `multiple` defaults to false when the page leaves it out.
    EXPECT_FALSE(runtime.file_dialogs[0].request.multiple);

    runtime.file_dialog_answers = {std::vector<fs::path>{"/a/1.mov", "/a/2.MP4"}};
    EXPECT_EQ(fixture.call("main", "dialog.open",
                           {{"multiple", true},
                            {"filters", {{{"name", "Clips"}, {"extensions", {"mov", ".mp4"}}}}},
                            {"start_folder", "/no/such/folder"}}),
              ok({"/a/1.mov", "/a/2.MP4"}));
    const auto& files = runtime.file_dialogs[1].request;
    EXPECT_EQ(files.kind, Kind::OpenFiles);
    EXPECT_TRUE(files.multiple);
    // A start folder that is gone is left to the dialog; extensions match either case.
    EXPECT_TRUE(files.start_folder.empty());
    ASSERT_EQ(files.filters.size(), 1u);
    // Extensions become case-blind glob patterns with any leading dot dropped and digits kept. For
    // example, ".mp4" becomes "*.[mM][pP]4".
    EXPECT_EQ(files.filters[0].patterns,
              (std::vector<std::string>{"*.[mM][oO][vV]", "*.[mM][pP]4"}));

    // Nothing scripted: the user cancels.
    EXPECT_EQ(fixture.call("main", "dialog.open", {{"folders", true}}), ok(nullptr));
    // A cancelled multiple choice yields null, not an empty list.
    EXPECT_EQ(fixture.call("main", "dialog.open", {{"multiple", true}}), ok(nullptr));

    runtime.file_dialog_answers = {std::vector<fs::path>{"/out/clip-map.csv"}};
    EXPECT_EQ(fixture.call("main", "dialog.save", {{"suggested_name", "clip-map.csv"}}),
              ok("/out/clip-map.csv"));
    // Dialog records pile up across calls, so the latest one is read from the back.
    EXPECT_EQ(runtime.file_dialogs.back().request.kind, Kind::Save);
    EXPECT_EQ(runtime.file_dialogs.back().request.suggested_name, "clip-map.csv");

    EXPECT_EQ(
        fixture.call("main", "dialog.message", {{"message", "Card ejected."}, {"kind", "warning"}}),
        ok(nullptr));
    ASSERT_EQ(runtime.messages.size(), 1u);
    EXPECT_EQ(runtime.messages[0].request.message, "Card ejected.");
    // No title was passed, so the identity's product name is used.
    EXPECT_EQ(runtime.messages[0].request.title, "Quenmar");
    EXPECT_EQ(runtime.messages[0].request.kind, MessageKind::Warning);
    EXPECT_EQ(runtime.messages[0].parent, "main");
}

// Every case must be refused with its message. The check after the loop proves that no file dialog
// or message was shown for any of them.
TEST(DialogFacility, RejectsBadArgumentsWithoutShowingAnything) {
    Fixture fixture({plugins::dialog()});
    ASSERT_TRUE(fixture.app->create_window(options("main")));
    struct Case {
        const char* command;
        json args;
        // Unknown options are named and the valid ones listed in each command's own order. Option
        // names are case-sensitive, so "Folders" is refused even with a null value. An extension
        // holding bracket characters, filters used with folders, and a suggested name containing a
        // path are refused too.
        std::string error;
    } cases[] = {
        {"dialog.message", json::object(), "dialog.message: argument \"message\" is missing"},
        {"dialog.message",
         {{"message", "x"}, {"kind", "loud"}},
         "dialog.message: argument \"kind\" must be one of \"info\", \"warning\", \"error\""},
        {"dialog.open",
         {{"start_folder", "relative/dir"}},
         "dialog.open: argument \"start_folder\" must be an absolute path"},
        {"dialog.open",
         {{"folders", "yes"}},
         "dialog.open: argument \"folders\" must be true, false or null"},
        {"dialog.open",
         {{"filters", {{{"name", "Clips"}, {"extensions", "mov"}}}}},
         "dialog.open: argument \"filters\" must be a list of {name, extensions} with a list of "
         "extensions"},
        {"dialog.open",
         {{"filters", {{{"name", "Any"}, {"extensions", {"m[o]v"}}}}}},
         "dialog.open: argument \"filters\" must be a list of {name, extensions} with a list of "
         "extensions"},
        {"dialog.open",
         {{"folders", true}, {"filters", {{{"name", "Clips"}, {"extensions", {"mov"}}}}}},
         "dialog.open: argument \"filters\" cannot be used to choose folders"},
        {"dialog.save",
         {{"suggested_name", "../etc/passwd"}},
         "dialog.save: argument \"suggested_name\" must be a file name, not a path"},
        // An option the call does not have is refused, whatever its value, before any other.
        {"dialog.open",
         {{"folder", true}},
         "dialog.open: there is no option \"folder\"; the options are \"folders\", "
         "\"multiple\", \"title\", \"start_folder\", \"filters\""},
        {"dialog.save",
         {{"title", "Export"}, {"suggestedName", "map.csv"}},
         "dialog.save: there is no option \"suggestedName\"; the options are \"title\", "
         "\"start_folder\", \"filters\", \"suggested_name\""},
        {"dialog.message",
         {{"message", "x"}, {"type", "warning"}},
         "dialog.message: there is no option \"type\"; the options are \"message\", "
         "\"title\", \"kind\""},
        {"dialog.open",
         {{"multiple", true}, {"Folders", nullptr}},
         "dialog.open: there is no option \"Folders\"; the options are \"folders\", "
         "\"multiple\", \"title\", \"start_folder\", \"filters\""},
    };
    for (const auto& [command, args, text] : cases)
        EXPECT_EQ(fixture.call("main", command, args), error(text)) << command << " " << args;
    EXPECT_TRUE(fixture.runtime().file_dialogs.empty());
    EXPECT_TRUE(fixture.runtime().messages.empty());
}

// The state file.

TEST(WindowStateFile, ReadsWhatItWritesAndRefusesDamagedFiles) {
    // A round trip through `serialize` and `parse` must give back an equal map. This includes a
    // negative x, frame sizes, flags set to false, and flags left out of one entry.
    window_state::Saved saved{
        {"console",
         {.x = -20,
          .y = 40,
          .width = 1200,
          .height = 800,
          .frame_width = 2,
          .frame_height = 52,
          .maximized = true,
          .decorated = false}},
        {"help", {.x = 10, .y = 10, .width = 400, .height = 300, .fullscreen = true}},
    };
    auto read = window_state::parse(window_state::serialize(saved));
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, saved);

    // Each damaged text must be refused with its reason. A zero width is out of range, and 1e300
    // is refused as x because it is not a whole number that fits.
    struct Case {
        std::string text, error;
    } damaged[] = {
        {"", "it is not JSON"},
        {"\x89PNG\r\n garbage", "it is not JSON"},
        {"[]", "it holds no \"windows\" object"},
        {R"({"windows": []})", "it holds no \"windows\" object"},
        {R"({"windows": {"console": 7}})", "window \"console\": an entry is not an object"},
        {R"({"windows": {"console": {"x": 0, "y": 0, "width": 0, "height": 10, "frame_width": 0, "frame_height": 0}}})",
         "window \"console\": \"width\" is out of range"},
        {R"({"windows": {"console": {"x": 1e300, "y": 0, "width": 5, "height": 10, "frame_width": 0, "frame_height": 0}}})",
         "window \"console\": \"x\" is not a whole number"},
        {R"({"windows": {"console": {"x": 0, "y": 0, "width": 5, "height": 10, "frame_width": 0, "frame_height": 0, "maximized": "yes"}}})",
         "window \"console\": \"maximized\" is not true or false"},
    };
    for (const auto& [text, message] : damaged) {
        auto result = window_state::parse(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().text, message) << text;
    }
}

// Where a restored window goes, on made-up monitors: always on one that exists, inside its work
// area, no larger than it and never below the window's minimum.
TEST(WindowStatePlacement, LandsOnAMonitorThatExistsNow) {
    // Worked cases: with only "left" attached, x 2000 and width 800 become x 1920 − 800 = 1120. A
    // window far off every monitor goes to the primary's work-area corner (0,30) even though
    // "right" is listed first. At 1800 with width 800, the window overlaps "right" by 680 and
    // "left" by 120, so it moves to x 1920.
    Monitor left{.name = "left",
                 .area = {0, 0, 1920, 1080},
                 .work_area = {0, 30, 1920, 1050},
                 .primary = true};
    Monitor right{
        .name = "right", .area = {1920, 0, 1280, 1024}, .work_area = {1920, 0, 1280, 1024}};
    std::optional<LogicalSize> min = LogicalSize{400, 300};
    // Every saved geometry has a 50-pixel frame height, which counts against the work area. A
    // 3000-high window in the 1050-high work area ends up 1050 − 50 = 1000 high.
    auto g = [](int x, int y, int w, int h) {
        return WindowGeometry{
            .x = x, .y = y, .width = w, .height = h, .frame_width = 0, .frame_height = 50};
    };
    struct Case {
        const char* what;
        WindowGeometry saved;
        std::vector<Monitor> monitors;
        WindowGeometry placed;
    } cases[] = {
        {"fits where it was", g(100, 100, 800, 600), {left, right}, g(100, 100, 800, 600)},
        {"stays on the second monitor",
         g(2000, 100, 800, 600),
         {left, right},
         g(2000, 100, 800, 600)},
        {"the second monitor is gone", g(2000, 100, 800, 600), {left}, g(1120, 100, 800, 600)},
        {"far off every monitor", g(-5000, -5000, 800, 600), {right, left}, g(0, 30, 800, 600)},
        {"below the panel", g(100, 0, 800, 600), {left}, g(100, 30, 800, 600)},
        {"larger than the work area", g(50, 50, 4000, 3000), {left}, g(0, 30, 1920, 1000)},
        {"smaller than its minimum", g(10, 40, 100, 50), {left}, g(10, 40, 400, 300)},
        {"mostly on the right one", g(1800, 100, 800, 600), {left, right}, g(1920, 100, 800, 600)},
        {"a minimum larger than the monitor",
         g(100, 100, 800, 600),
         {Monitor{.area = {0, 0, 320, 240}, .work_area = {0, 0, 320, 240}}},
         g(0, 0, 400, 300)},
        {"no monitor known", g(-5000, 7, 800, 600), {}, g(-5000, 7, 800, 600)},
    };
    for (const auto& [what, saved, monitors, placed] : cases) {
        SCOPED_TRACE(what);
        // Only position and size are compared; the frame values are not.
        auto got = window_state::place(saved, monitors, min);
        EXPECT_EQ(got.x, placed.x);
        EXPECT_EQ(got.y, placed.y);
        EXPECT_EQ(got.width, placed.width);
        EXPECT_EQ(got.height, placed.height);
    }
}

// A scratch configuration directory per test.
class WindowStateFacility : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep runs and tests from sharing a directory. It is
        // emptied first so nothing left by an earlier run changes the result.
        dir_ = fs::temp_directory_path() /
               ("shellkit-window-state-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file() const { return dir_ / "window-state.json"; }
    std::string contents() const {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path dir_;
};

// Saved at exit, restored on the next run for the same label, whatever was in the file before.
TEST_F(WindowStateFacility, SavesAtExitAndRestoresTheNextRun) {
    // The first run starts from no file, from text that is not JSON, and from JSON with a field of
    // the wrong type. Even with no file, exactly one line naming the file is written to stderr.
    for (const char* before : {"", "{ garbage", R"({"windows": {"console": {"x": "left"}}})"}) {
        SCOPED_TRACE(before);
        fs::remove_all(dir_);
        // An empty text means no file is created at all.
        if (*before) {
            fs::create_directories(dir_);
            std::ofstream(file()) << before;
        }
        {
            // The first application lives only in this block. Its exit writes the file before the
            // file is read below.
            Fixture first({plugins::window_state()}, dir_);
            ::testing::internal::CaptureStderr();
            auto window = first.app->create_window(options("console"));
            std::string complaint = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(window);
            // One line about the file, and the window where it would have been anyway.
            EXPECT_EQ(std::ranges::count(complaint, '\n'), 1) << complaint;
            EXPECT_NE(complaint.find(file().string()), std::string::npos) << complaint;
            auto& native = headless::window(*window);
            // Nothing was placed from the file, so the window kept its default place.
            EXPECT_TRUE(native.placed.empty());
            // Stands in for the window manager moving and framing the window; the exit then saves
            // these values.
            native.x = 300;
            native.y = 200;
            native.frame_height = 40;
            native.resize({1000, 700});
            first.app->exit(0);
        }
        auto saved = window_state::parse(contents());
        ASSERT_TRUE(saved) << contents();
        ASSERT_TRUE(saved->contains("console"));
        EXPECT_EQ(saved->at("console").x, 300);
        EXPECT_EQ(saved->at("console").width, 1000);
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

        Fixture second({plugins::window_state()}, dir_);
        ::testing::internal::CaptureStderr();
        auto window = second.app->create_window(options("console"));
        // A file written by the previous run produces no complaint.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(window);
        auto& native = headless::window(*window);
        // Exactly one placement, from the restored entry.
        ASSERT_EQ(native.placed.size(), 1u);
        EXPECT_EQ(native.x, 300);
        EXPECT_EQ(native.y, 200);
        EXPECT_EQ(native.size, (PhysicalSize{1000, 700}));
        // Another label keeps its own default place.
        auto other = second.app->create_window(options("help"));
        EXPECT_TRUE(headless::window(*other).placed.empty());
    }
}

// A window that closes is saved as it goes; maximised comes back maximised at its normal size;
// a hidden window is still shown when it is created again.
// Only a regular file of at most 1 MiB is read, opened without blocking: a FIFO, a device and a
// large file are each reported and the window opens at once; the next save replaces the file.
TEST_F(WindowStateFacility, ReadsOnlyARegularFileOfSaneSize) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* complaint;
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "is not a regular file"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "is not a regular file"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
        {"just over 1 MiB",
         [](const fs::path& p) {
             // One byte over `kMaxStateFileSize`.
             std::ofstream(p) << std::string(window_state::kMaxStateFileSize + 1, ' ');
         },
         "is larger than 1024 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.make(file());
        // The reader refuses each file directly, with a reason containing the expected phrase.
        auto read = window_state::read_state_file(file());
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().text.find(c.complaint), std::string::npos) << read.error().text;
        // A save cannot replace a directory at the file's path, so that case stops here.
        if (std::string_view(c.name) == "directory") continue;  // a save cannot replace one
        {
            Fixture run({plugins::window_state()}, dir_);
            ::testing::internal::CaptureStderr();
            // The unreadable file costs one line on stderr, and the window still opens.
            ASSERT_TRUE(run.app->create_window(options("console")));
            std::string complaint = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(std::ranges::count(complaint, '\n'), 1) << complaint;
            run.app->exit(0);
        }
        // `symlink_status` looks at the path itself, so the link to /dev/zero must have been
        // replaced by a regular file, not written through.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
        EXPECT_TRUE(window_state::parse(contents())) << contents();
    }
    // Exactly 1 MiB is still read.
    std::ofstream(file(), std::ios::trunc)
        << std::string(window_state::kMaxStateFileSize - 15, ' ') << R"({"windows": {}})";
    EXPECT_TRUE(window_state::read_state_file(file()));
}

// A run that opens no window (a start that only hands over to a running shell) leaves the file
// as it was.
TEST_F(WindowStateFacility, ARunWithoutWindowsWritesNothing) {
    // The content is not valid JSON. It is left untouched because no window was opened.
    fs::create_directories(dir_);
    std::ofstream(file()) << "kept as it is";
    {
        Fixture run({plugins::window_state()}, dir_);
        run.app->exit(0);
    }
    EXPECT_EQ(contents(), "kept as it is");
}

TEST_F(WindowStateFacility, SavesWhenAWindowClosesAndKeepsItsNormalPlace) {
    {
        Fixture first({plugins::window_state()}, dir_);
        auto window = first.app->create_window(options("console"));
        ASSERT_TRUE(window);
        auto& native = headless::window(*window);
        // The normal geometry is set first, then the window is maximised and resized, and hidden.
        // The saved width of 900 shows that the size from before maximising is what is kept.
        native.x = 120;
        native.y = 80;
        native.resize({900, 650});
        native.maximized = true;
        native.visible = false;
        native.resize({1920, 1040});
        // Gone without a close request, as when the toolkit destroys it.
        native.destroy();
        EXPECT_EQ(first.app->window("console"), nullptr);
        auto saved = window_state::parse(contents());
        ASSERT_TRUE(saved) << contents();
        EXPECT_EQ(saved->at("console").width, 900);
        EXPECT_TRUE(saved->at("console").maximized);
    }
    Fixture second({plugins::window_state()}, dir_);
    auto& native = headless::window(*second.app->create_window(options("console")));
    // It comes back maximised and visible although it was hidden, at its normal position and size.
    EXPECT_TRUE(native.maximized);
    EXPECT_TRUE(native.visible);
    EXPECT_EQ(native.x, 120);
    EXPECT_EQ(native.size, (PhysicalSize{900, 650}));
}

// A restored window is placed with the frame the file remembers; once the window manager has drawn
// a larger one, the window is placed again so that all of it, frame included, is in the work area.
// A window the user moves later stays where the user put it.
TEST_F(WindowStateFacility, ARestoredWindowIsPlacedAgainWithItsRealFrame) {
    // Every case writes a zero frame to the file. The frame the window manager draws arrives later
    // with a `Moved` event. Far below and to the right, a 2×60 frame pushes the window past the
    // screen's edge, so it is placed a second time. Far above and to the left, the window was
    // already moved to the top-left corner and a frame of that size still fits. A frame that
    // matches the guess needs no second placement.
    const ScreenRect screen{0, 0, 3840, 2400};
    struct Case {
        const char* what;
        int x, y;
        int frame_width, frame_height;
        std::size_t placements;
    } cases[] = {
        {"far below and right", 20000, 20000, 2, 60, 2},
        // The frame grows away from the top-left corner, which is already in place.
        {"far above and left", -5000, -5000, 2, 60, 1},
        {"in the bottom corner, frame as guessed", 3000, 1600, 0, 0, 1},
    };
    for (const auto& [what, x, y, frame_width, frame_height, placements] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(file()) << R"({"windows": {"console": {"x": )" << x << R"(, "y": )" << y
                              << R"(, "width": 1111, "height": 733, "frame_width": 0,
                                    "frame_height": 0}}})";
        Fixture fixture({plugins::window_state()}, dir_);
        fixture.runtime().attached = {Monitor{.area = screen, .work_area = screen}};
        auto& native = headless::window(*fixture.app->create_window(options("console")));
        ASSERT_EQ(native.placed.size(), 1u);
        // The whole window must be on the screen, its frame included.
        auto inside = [&] {
            return native.x >= 0 && native.y >= 0 &&
                   native.x + static_cast<int>(native.size.width) + native.frame_width <= 3840 &&
                   native.y + static_cast<int>(native.size.height) + native.frame_height <= 2400;
        };
        EXPECT_TRUE(inside());

        // The window manager frames the window as it maps it.
        native.frame_width = frame_width;
        native.frame_height = frame_height;
        native.emit(WindowEvent{.kind = WindowEvent::Kind::Moved});
        EXPECT_TRUE(inside()) << native.x << "," << native.y;
        EXPECT_EQ(native.size, (PhysicalSize{1111, 733}));
        EXPECT_EQ(native.placed.size(), placements);

        // A move made after the frame is known is the user's, and it is neither undone nor counted
        // as a placement.
        native.x = 3500;
        native.emit(WindowEvent{.kind = WindowEvent::Kind::Moved});
        EXPECT_EQ(native.x, 3500);
        EXPECT_EQ(native.placed.size(), placements);
    }
}

// The three commands from a page; an unwritable directory fails the save with its reason.
TEST_F(WindowStateFacility, CommandsWorkFromPages) {
    // Every aspect is kept, and "help" is excluded from saving and restoring.
    Fixture fixture({plugins::window_state(
                        {.aspects = window_state::kAllAspects, .excluded_windows = {"help"}})},
                    dir_);
    auto main = fixture.app->create_window(options("main"));
    ASSERT_TRUE(fixture.app->create_window(options("help")));
    auto& native = headless::window(*main);
    EXPECT_EQ(fixture.call("main", "window_state.file_name", json::object()),
              ok("window-state.json"));
    native.x = 42;
    native.y = 43;
    // Only the position is saved, and the excluded window has no entry.
    EXPECT_EQ(fixture.call("main", "window_state.save", {{"aspects", window_state::kPosition}}),
              ok(nullptr));
    auto saved = window_state::parse(contents());
    ASSERT_TRUE(saved) << contents();
    EXPECT_FALSE(saved->contains("help"));
    EXPECT_EQ(saved->at("main").x, 42);

    native.x = 500;
    native.resize({600, 500});
    // Only the position is restored, so x returns to 42 while the size stays 600×500.
    EXPECT_EQ(fixture.call("main", "window_state.restore", {{"aspects", window_state::kPosition}}),
              ok(nullptr));
    EXPECT_EQ(native.x, 42);
    EXPECT_EQ(native.size, (PhysicalSize{600, 500}));
    EXPECT_EQ(fixture.call("main", "window_state.restore", {{"label", "help"}}),
              error("window_state.restore: the state of window \"help\" is not kept"));
    // Aspects form a six-bit mask, so 64 is out of range.
    EXPECT_EQ(fixture.call("main", "window_state.save", {{"aspects", 64}}),
              error("window_state.save: argument \"aspects\" must be a whole number from 0 to 63"));
    EXPECT_EQ(fixture.call("main", "window_state.save", {{"label", "main"}}),
              error("window_state.save: there is no option \"label\"; the options are "
                    "\"aspects\""));
    EXPECT_EQ(fixture.call("main", "window_state.restore", {{"labels", {"main"}}}),
              error("window_state.restore: there is no option \"labels\"; the options are "
                    "\"label\", \"aspects\""));
    EXPECT_EQ(fixture.call("main", "window_state.file_name", {{"full", true}}),
              error("window_state.file_name: there is no option \"full\"; it takes none"));

    // A regular file where the directory should be makes the save fail. Its error reason includes
    // "cannot".
    fs::remove_all(dir_);
    std::ofstream(dir_) << "a file where the directory should be";
    auto failed = fixture.call("main", "window_state.save", json::object());
    EXPECT_EQ(failed.value("ok", true), false);
    EXPECT_NE(failed.value("error", "").find("cannot"), std::string::npos) << failed;
    // Removes the blocking file from the directory's path.
    fs::remove(dir_);
}

}  // namespace
}  // namespace shellkit
