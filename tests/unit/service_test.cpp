/*
 * Exercises the service launch layer: locating bundled resources, validating the test root,
 * choosing the data directory, port, token and secret, building the service command, and waiting
 * for the service to report ready. Resource tests point the headless runtime's resource directory
 * at a tree from make_resources and move entries aside to read the error text. Readiness tests
 * start a fixture whose mode FIXTURE_MODE selects and pass its port, ready file and token to
 * wait_service_ready. ReadyWatch tests cover the sleep that wakes on ready-file writes or the
 * child's end, and ExitStatus renders wait statuses.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "service.hpp"
#include "shell.hpp"
#include "test_support.hpp"

namespace quenmar {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

const BundledResource* const kAllResources[] = {&kPythonRuntime, &kPipeline, &kFfmpeg, &kFfprobe,
                                                &kTerminology};

class ResourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resources = testing::make_resources(dir.path());
        // required_resource resolves against the temporary tree instead of asking for the real
        // resource directory.
        shellkit::headless::runtime(*app).resource_dir_answer = resources;
    }
    TempDir dir;
    fs::path resources;
    std::unique_ptr<shellkit::App> app = testing::make_app(true);
};

TEST_F(ResourceTest, ResolvesEveryResourceUnderTheResourceDirectory) {
    for (const auto* resource : kAllResources) {
        auto path = required_resource(*app, *resource);
        ASSERT_TRUE(path) << path.error().text;
        // A resolved path is the resource directory joined with the resource's relative path.
        EXPECT_EQ(*path, resources / resource->relative_path);
    }
}

TEST_F(ResourceTest, NamesWhatIsMissingAndWhere) {
    struct Case {
        const BundledResource* resource;
        std::string_view kind;
    } cases[] = {{&kPythonRuntime, "file"},
                 {&kPipeline, "directory"},
                 {&kFfmpeg, "file"},
                 {&kFfprobe, "file"},
                 {&kTerminology, "file"}};
    // Each resource is moved aside and then restored, so every case starts from a complete tree.
    // The message names the label, the expected kind and the full path.
    for (const auto& c : cases) {
        fs::path target = resources / c.resource->relative_path;
        fs::path aside = target.string() + ".aside";
        fs::rename(target, aside);
        auto path = required_resource(*app, *c.resource);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().text, "bundled " + std::string(c.resource->label) + " " +
                                         std::string(c.kind) + " is missing at " + target.string());
        fs::rename(aside, target);
    }
}

TEST_F(ResourceTest, RejectsTheWrongKindAndAcceptsSymbolicLinks) {
    fs::path python = resources / kPythonRuntime.relative_path;
    fs::remove(python);
    // An entry of the wrong kind is reported as missing, the same as an absent one.
    fs::create_directory(python);
    EXPECT_EQ(required_resource(*app, kPythonRuntime).error().text,
              "bundled Python runtime executable file is missing at " + python.string());

    fs::path pipeline = resources / "pipeline";
    fs::rename(pipeline, dir.path() / "real-pipeline");
    std::ofstream(pipeline) << "";
    EXPECT_EQ(required_resource(*app, kPipeline).error().text,
              "bundled pipeline directory is missing at " + pipeline.string());

    fs::remove(pipeline);
    // Symbolic links to an entry of the right kind are accepted.
    fs::create_directory_symlink(dir.path() / "real-pipeline", pipeline);
    EXPECT_TRUE(required_resource(*app, kPipeline));
    fs::path terms = resources / kTerminology.relative_path;
    fs::rename(terms, dir.path() / "terms.md");
    fs::create_symlink(dir.path() / "terms.md", terms);
    EXPECT_TRUE(required_resource(*app, kTerminology));
}

// When the framework cannot name the resource directory, the executable's bundle is tried: two
// levels up, then "Resources". Each way that can fail names what was tried.
TEST_F(ResourceTest, FallsBackToTheExecutablesBundleWhenTheFrameworkCannotNameIt) {
    auto& runtime = shellkit::headless::runtime(*app);
    runtime.resource_dir_answer = shellkit::fail("no resource directory (R)");
    const std::string unlocated =
        "could not locate bundled FFmpeg executable at vendor/ffmpeg-bin/ffmpeg: the resource "
        "resolver reported no resource directory (R), and the running executable ";
    struct Case {
        const char* name;
        shellkit::Result<fs::path> executable;
        const BundledResource* resource;
        shellkit::Result<fs::path> expected;
    } cases[] = {
        {"inside a bundle", dir.path() / "MacOS" / "vorlane_shell", &kPipeline,
         dir.path() / "Resources" / "pipeline"},
        {"beside no resources", dir.path() / "Elsewhere" / "bin" / "vorlane_shell", &kPipeline,
         shellkit::fail("Quenmar's resource directory is missing at " +
                        (dir.path() / "Elsewhere/Resources").string() +
                        " while resolving bundled pipeline at pipeline; the resource resolver "
                        "reported no resource directory (R)")},
        {"without two ancestors", fs::path("/vorlane_shell"), &kFfmpeg,
         shellkit::fail(unlocated +
                        "is not inside a macOS Contents/MacOS directory: /vorlane_shell")},
        {"unidentified", shellkit::fail("no /proc (X)"), &kFfmpeg,
         shellkit::fail(unlocated + "could not be identified: no /proc (X)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.executable_answer = c.executable;
        auto path = required_resource(*app, *c.resource);
        // The outcomes must agree first, and then the values or the error texts are compared.
        ASSERT_EQ(path.has_value(), c.expected.has_value());
        if (path)
            EXPECT_EQ(*path, *c.expected);
        else
            EXPECT_EQ(path.error().text, c.expected.error().text);
    }
}

class TestRootTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path temp = dir.path() / "T";
    // TMPDIR points at T, which SetUp creates, so roots are measured against it.
    EnvGuard tmpdir{"TMPDIR", (dir.path() / "T").string()};
    void SetUp() override { fs::create_directories(temp); }
};

TEST_F(TestRootTest, RejectsValuesThatAreNotAbsoluteTestDirectoriesWithoutCreatingThem) {
    const std::string invalid =
        "VORLANE_NATIVE_TEST_ROOT must be an absolute vorlane-native-test-* directory";
    const std::string t = temp.string();
    // The invalid values are empty, relative, a wrong prefix, a path ending in "..", a capitalised
    // prefix, "/", and a name with a raw 0xff byte.
    for (std::string value : {std::string(""), std::string("vorlane-native-test-1"), t + "/other-1",
                              t + "/vorlane-native-test-1/..", t + "/Vorlane-native-test-1",
                              std::string("/"), t + "/vorlane-native-test-\xff"}) {
        SCOPED_TRACE(value);
        auto root = resolve_test_root(value);
        ASSERT_FALSE(root);
        EXPECT_EQ(root.error().text, invalid);
    }
    // Invalid values are rejected before anything is created.
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(TestRootTest, AcceptsCanonicalRootsStrictlyBeneathTheTemporaryDirectory) {
    struct Case {
        std::string value;
        fs::path expected;
    } cases[] = {
        {temp.string() + "/vorlane-native-test-", temp / "vorlane-native-test-"},
        {temp.string() + "/a/b/vorlane-native-test-7/", temp / "a/b/vorlane-native-test-7"},
        {temp.string() + "/x/../vorlane-native-test-8/.", temp / "vorlane-native-test-8"},
    };
    for (const auto& c : cases) {
        auto root = resolve_test_root(c.value);
        ASSERT_TRUE(root) << c.value << ": " << root.error().text;
        EXPECT_EQ(*root, c.expected);
        EXPECT_TRUE(fs::is_directory(*root));
    }
}

TEST_F(TestRootTest, ComparesAfterResolvingLinksOnBothSides) {
    fs::create_directory_symlink(temp, dir.path() / "link-to-T");
    // TMPDIR itself is a link to T, and the root given through the link resolves to a path under
    // T.
    EnvGuard linked_tmp("TMPDIR", (dir.path() / "link-to-T").string());
    auto root = resolve_test_root((dir.path() / "link-to-T/vorlane-native-test-3").string());
    ASSERT_TRUE(root) << root.error().text;
    EXPECT_EQ(*root, temp / "vorlane-native-test-3");
}

TEST_F(TestRootTest, RejectsRootsOutsideOrOntoTheTemporaryDirectoryButLeavesThemCreated) {
    const std::string outside =
        "VORLANE_NATIVE_TEST_ROOT must resolve beneath the system temporary directory";
    fs::create_directories(dir.path() / "T2");
    // This link makes a candidate root resolve to T itself, which is not strictly beneath it.
    fs::create_directory_symlink(temp, dir.path() / "T2/vorlane-native-test-same");
    for (fs::path value :
         {dir.path() / "T2/vorlane-native-test-1", dir.path() / "vorlane-native-test-2",
          dir.path() / "T2/vorlane-native-test-same"}) {
        auto root = resolve_test_root(value.string());
        ASSERT_FALSE(root) << value;
        EXPECT_EQ(root.error().text, outside);
        // The directories exist after rejection, so creation comes before the beneath-temp check.
        EXPECT_TRUE(fs::is_directory(value));
    }
}

TEST_F(TestRootTest, ReportsTheSystemErrorWhenTheRootCannotBeCreated) {
    std::ofstream(temp / "file") << "";
    // A regular file in the path makes creation fail, and the system's own error text is passed
    // on.
    auto root = resolve_test_root((temp / "file/vorlane-native-test-1").string());
    ASSERT_FALSE(root);
    EXPECT_NE(root.error().text.find("Not a directory"), std::string::npos) << root.error().text;
}

TEST(DataDirTest, IsTheApplicationDataDirectoryInReleaseModeAndTheTestRootInTestMode) {
    TempDir dir;
    EnvGuard data_home("XDG_DATA_HOME", (dir.path() / "data").string());
    EnvGuard tmpdir("TMPDIR", dir.path().string());
    auto app = testing::make_app(false);
    {
        EnvGuard release("VORLANE_NATIVE_TEST_ROOT", std::nullopt);
        // In release mode the path under XDG_DATA_HOME is returned but not created.
        EXPECT_EQ(release_data_dir(*app).value(), dir.path() / "data/com.vorlane.shell");
        EXPECT_FALSE(fs::exists(dir.path() / "data")) << "returned, not created";
    }
    {
        EnvGuard test("VORLANE_NATIVE_TEST_ROOT", (dir.path() / "vorlane-native-test-9").string());
        EXPECT_EQ(release_data_dir(*app).value(), dir.path() / "vorlane-native-test-9");
    }
    {
        EnvGuard empty("VORLANE_NATIVE_TEST_ROOT", "");
        // An empty test root is an error, not release mode.
        EXPECT_FALSE(release_data_dir(*app));
    }
}

TEST(LaunchDecisionsTest, PortIsFreeAndNonZeroAndTokenIsPidAndNanoseconds) {
    // The port must be nonzero, so the chosen loopback port is a real one.
    auto port = available_loopback_port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);

    auto first = launch_token().value();
    auto second = launch_token().value();
    // The token is the process id, a dash, then a decimal stamp with no leading zero and at least
    // 19 digits. A later call gives a strictly larger stamp.
    const std::string pid = std::to_string(getpid()) + "-";
    ASSERT_TRUE(first.starts_with(pid));
    auto nanos = first.substr(pid.size());
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(nanos[0], '0');
    EXPECT_GE(nanos.size(), 19u);
    EXPECT_LT(std::stoull(nanos), std::stoull(second.substr(pid.size())))
        << "later call, later stamp";
}

TEST(LaunchDecisionsTest, TheConsoleSecretIsFreshRandomHexAndNotTheToken) {
    auto first = console_secret().value();
    auto second = console_secret().value();
    for (const auto& secret : {first, second}) {
        // 64 lowercase hex characters, so 32 bytes when decoded. Two calls differ, and neither
        // matches the token.
        EXPECT_EQ(secret.size(), 64u);
        EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    }
    EXPECT_NE(first, second);
    EXPECT_NE(first, launch_token().value());
}

TEST(SearchPathTest, PutsTheFfmpegDirectoryFirstAndRefusesSeparatorsInIt) {
    // The FFmpeg directory goes first, joined with ":". A missing or empty PATH leaves a trailing
    // ":", existing empty segments are kept as given, and a ":" inside the directory is refused.
    EXPECT_EQ(service_search_path("/b/ffmpeg-bin", "/usr/bin:/bin").value(),
              "/b/ffmpeg-bin:/usr/bin:/bin");
    EXPECT_EQ(service_search_path("/b/ffmpeg-bin", std::nullopt).value(), "/b/ffmpeg-bin:");
    EXPECT_EQ(service_search_path("/b/ffmpeg-bin", "").value(), "/b/ffmpeg-bin:");
    EXPECT_EQ(service_search_path("/b/ffmpeg-bin", "::/x").value(), "/b/ffmpeg-bin:::/x");
    EXPECT_EQ(service_search_path("/my:bundle/ffmpeg-bin", "/bin").error().text,
              "path segment contains separator `:`");
}

TEST(ServiceCommandTest, CarriesTheArgumentsWorkingDirectoryAndEnvironmentInOrder) {
    ServiceLaunch launch{.python = "/R/vendor/python-runtime/bin/python3",
                         .pipeline_dir = "/R/pipeline",
                         .ffmpeg_dir = "/R/vendor/ffmpeg-bin",
                         .data_dir = "/D",
                         .database = "/D/vorlane.db",
                         .port = 4711,
                         .token = "12-34",
                         .ready_file = "/D/runtime/service-ready-12-34.txt"};
    auto command = service_command(launch, "/usr/bin").value();
    EXPECT_EQ(command.program, launch.python);
    EXPECT_EQ(command.args, (std::vector<std::string>{"/R/pipeline/serve.py", "--port", "4711",
                                                      "--db", "/D/vorlane.db"}));
    EXPECT_EQ(command.working_dir, "/R/pipeline");
    using Env = std::vector<std::pair<std::string, std::string>>;
    // The environment order is fixed, with PATH built from the FFmpeg directory and the PATH
    // passed in.
    EXPECT_EQ(command.env, (Env{{"VORLANE_READY_FILE", "/D/runtime/service-ready-12-34.txt"},
                                {"VORLANE_READY_TOKEN", "12-34"},
                                {"PATH", "/R/vendor/ffmpeg-bin:/usr/bin"},
                                {"VORLANE_APP_DATA_ROOT", "/D"},
                                {"VORLANE_DATA_DIR", "/D"},
                                {"VORLANE_CONFIG_DIR", "/D/config"},
                                {"VORLANE_PYTHON", "/R/vendor/python-runtime/bin/python3"},
                                {"VORLANE_PROFILE", "release"},
                                {"PYTHONDONTWRITEBYTECODE", "1"}}));
    // With a secret, it comes last.
    launch.secret = std::string(64, 'a');
    command = service_command(launch, "/usr/bin").value();
    // A secret adds a tenth entry at the end.
    EXPECT_EQ(command.env.back(), (std::pair<std::string, std::string>{"VORLANE_CONSOLE_SECRET",
                                                                       std::string(64, 'a')}));
    EXPECT_EQ(command.env.size(), 10u);
}

// Launches the fixture service in one of its modes and waits for it with a short limit.
class ReadinessTest : public ::testing::Test {
  protected:
    shellkit::Result<> launch_and_wait(const std::string& mode,
                                       std::chrono::milliseconds limit = 10s) {
        // The mode is set only for this launch. The child is killed and reaped whatever the wait
        // returns, so none outlives a test.
        EnvGuard fixture_mode("FIXTURE_MODE", mode);
        auto child = launch_service(launch);
        if (!child) return std::unexpected(child.error());
        auto ready =
            wait_service_ready(*child, launch.port, launch.ready_file, launch.token, limit);
        kill_and_reap(*child);
        return ready;
    }

    TempDir dir;
    fs::path resources = testing::make_resources(dir.path());
    std::string token = launch_token().value();
    // The ready file's name carries the token and lives in data/runtime, which SetUp creates
    // before any launch.
    ServiceLaunch launch{
        .python = resources / kPythonRuntime.relative_path,
        .pipeline_dir = resources / "pipeline",
        .ffmpeg_dir = resources / "vendor/ffmpeg-bin",
        .data_dir = dir.path() / "data",
        .database = dir.path() / "data/vorlane.db",
        .port = available_loopback_port().value(),
        .token = token,
        .ready_file = dir.path() / "data/runtime" / ("service-ready-" + token + ".txt")};
    void SetUp() override { fs::create_directories(launch.ready_file.parent_path()); }
};

TEST_F(ReadinessTest, AcceptsTheExactTokenOnceThePortAccepts) {
    EXPECT_TRUE(launch_and_wait("good"));
    EXPECT_TRUE(launch_and_wait("late-port")) << "token first, port a second later";
}

TEST_F(ReadinessTest, WaitsForTheWholeTokenWhenItIsWrittenInPlaceInParts) {
    // Each part wakes the wait; only the whole token is accepted.
    EXPECT_TRUE(launch_and_wait("partial"));
}

TEST_F(ReadinessTest, ReportsAServiceThatEndsBeforeItIsReady) {
    EXPECT_EQ(launch_and_wait("exit3").error().text,
              "the local Quenmar service exited during startup (exit status: 3)");
    EXPECT_EQ(launch_and_wait("sigkill").error().text,
              "the local Quenmar service exited during startup (signal: 9 (SIGKILL))");
}

TEST_F(ReadinessTest, NeverAcceptsATokenWithALineBreakOrAStaleToken) {
    // A token followed by a line break never matches, and a stale token written beforehand is
    // ignored. Both run out the 1500 ms limit.
    const std::string timeout = "the local Quenmar service did not answer within 1500 milliseconds";
    EXPECT_EQ(launch_and_wait("newline", 1500ms).error().text, timeout);
    std::ofstream(launch.ready_file) << "1-1";
    EXPECT_EQ(launch_and_wait("silent", 1500ms).error().text, timeout);
}

TEST(ReadinessLimitTest, TheMessageNamesTheLimitInForce) {
    using namespace std::chrono;
    // Whole seconds are worded in seconds, singular for one, and anything else in milliseconds.
    // kReadyTimeout reads as 20 seconds.
    EXPECT_EQ(describe_limit(kReadyTimeout), "20 seconds");
    EXPECT_EQ(describe_limit(1s), "1 second");
    EXPECT_EQ(describe_limit(1500ms), "1500 milliseconds");
}

TEST_F(ReadinessTest, ChecksTheDeadlineBeforeAnythingElse) {
    EnvGuard fixture_mode("FIXTURE_MODE", "good");
    auto child = launch_service(launch).value();
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(testing::read_text(launch.ready_file), launch.token) << "ready before the wait began";
    // With a zero limit the wait fails although the file already holds the right token, so the
    // deadline is checked before the file is read.
    EXPECT_FALSE(wait_service_ready(child, launch.port, launch.ready_file, launch.token, 0ms));
    kill_and_reap(child);
}

TEST_F(ReadinessTest, ReportsAProgramThatCannotBeStarted) {
    launch.python = dir.path() / "no-such-python";
    auto result = launch_and_wait("good");
    // The start error names the program path and the OS error.
    EXPECT_EQ(result.error().text, "failed to start Quenmar via " + launch.python.string() +
                                       ": No such file or directory (os error 2)");
}

TEST_F(ReadinessTest, StartServiceStoresAReadyChildAndLeavesNothingBehindOnFailure) {
    auto app = testing::make_app(true);
    app->manage<ServerChild>();
    {
        EnvGuard fixture_mode("FIXTURE_MODE", "silent");
        // A silent service within 600 ms fails, leaves the slot empty and removes the ready file.
        EXPECT_FALSE(start_service(*app, launch, 600ms));
        EXPECT_FALSE(app->state<ServerChild>().child);
        EXPECT_FALSE(fs::exists(launch.ready_file));
    }
    EnvGuard fixture_mode("FIXTURE_MODE", "good");
    ASSERT_TRUE(start_service(*app, launch));
    auto& slot = app->state<ServerChild>();
    ASSERT_TRUE(slot.child);
    // After a successful start the ready file is removed but its runtime directory is kept.
    EXPECT_FALSE(fs::exists(launch.ready_file));
    EXPECT_TRUE(fs::is_directory(launch.ready_file.parent_path()));
    pid_t pid = slot.child->pid();
    kill_and_reap(*slot.child);
    // kill with signal 0 fails once the pid has been reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "reaped, not a zombie";
}

class ReadyWatchTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path ready = dir.path() / "service-ready-1-2.txt";
};

TEST_F(ReadyWatchTest, WakesWhenTheReadyFileIsWrittenWhicheverWayItIsWritten) {
    struct Case {
        const char* how;
        std::function<void()> write;
    } cases[] = {
        {"renamed into place",
         [&] {
             std::ofstream(dir.path() / ".ready-x.tmp") << "1-2";
             fs::rename(dir.path() / ".ready-x.tmp", ready);
         }},
        {"written in place", [&] { std::ofstream(ready) << "1-2"; }},
        {"created empty", [&] { std::ofstream{ready}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove(ready);
        // -1 stands in for a child pid. The watch exists before the write, so the event is already
        // queued when the sleep starts.
        ReadyWatch watch(ready, -1);
        // Written before the sleep begins: the watch has queued it and wakes at once.
        c.write();
        EXPECT_EQ(watch.sleep_at_most(60s), ReadyWake::ReadyFileWritten);
    }
}

TEST_F(ReadyWatchTest, SleepsThroughOtherFilesOfTheRuntimeDirectory) {
    ReadyWatch watch(ready, -1);
    std::ofstream(dir.path() / "service-ready-9-9.txt") << "9-9";
    std::ofstream(dir.path() / ".ready-x.tmp") << "1-2";
    // Writes to other names in the same directory do not wake it, so the full limit passes.
    EXPECT_EQ(watch.sleep_at_most(300ms), ReadyWake::PassOver);
}

TEST_F(ReadyWatchTest, WakesWhenTheChildEnds) {
    auto child = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "exit 0"}}).value();
    ReadyWatch watch(ready, child.pid());
    // The child exits at once, and the sleep ends with ChildEnded.
    EXPECT_EQ(watch.sleep_at_most(60s), ReadyWake::ChildEnded);
    kill_and_reap(child);
}

TEST_F(ReadyWatchTest, FallsBackToWholeSleepsWhereNothingCanBeWatched) {
    ReadyWatch watch(dir.path() / "missing" / "service-ready-1-2.txt", -1);
    // With the parent directory missing nothing can be watched, so the sleep runs its full length
    // and returns PassOver.
    EXPECT_EQ(watch.sleep_at_most(100ms), ReadyWake::PassOver);
}

TEST(ExitStatusTest, DescribesStatusesInTheSystemsWording) {
    // These are raw wait statuses. 3 << 8 is exit code 3, a bare 9 is death by SIGKILL, and the
    // 0x80 bit marks a core dump.
    EXPECT_EQ(ExitStatus{3 << 8}.describe(), "exit status: 3");
    EXPECT_EQ(ExitStatus{SIGKILL}.describe(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(ExitStatus{SIGABRT | 0x80}.describe(), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace quenmar
