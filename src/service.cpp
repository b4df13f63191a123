/*
 * Starts and supervises the console's local service. launch_console_service locates the bundled
 * runtime, pipeline and media tools and chooses the data directory, a validated test root in test
 * mode; start_service spawns the service and waits until it writes this launch's token to the
 * ready file and accepts on its loopback port, and only then is the session cookie set. The ready
 * child goes into the app's ServerChild slot, held with a stopped flag under a mutex.
 * watch_service hears its exit; an end the shell did not cause clears the slot, and
 * service_stopped retires the port, logs and replaces the pages.
 */
#include "service.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "shell.hpp"
#include "shellkit/paths.hpp"
#include "shellkit/platform/sockets.hpp"
#include "shellkit/platform/system.hpp"
#include "shellkit/quit_signals.hpp"
#include "text.hpp"
#include "utility_windows.hpp"

namespace quenmar {
namespace {

using shellkit::fail;
using shellkit::Result;
namespace platform = shellkit::platform;

// The last component of a test root must start with this.
constexpr std::string_view kTestRootPrefix = "vorlane-native-test-";

bool exists_as(const fs::path& path, ResourceKind kind) {
    // Errors from the status query count as not existing.
    std::error_code ec;
    return kind == ResourceKind::Directory ? fs::is_directory(path, ec)
                                           : fs::is_regular_file(path, ec);
}

// The parent of a path; a root or empty path has none.
std::optional<fs::path> parent_of(const fs::path& path) {
    // E.g. "/" and "" have no parent, so a walk up from a short path stops.
    if (path.empty() || path == path.root_path()) return std::nullopt;
    return path.parent_path();
}

Result<fs::path> resource_base(shellkit::App& app, const BundledResource& resource) {
    // The app's resource directory is used when it resolves; otherwise the bundle layout is
    // derived from the executable's path.
    auto framework = app.resource_dir();
    if (framework) return *framework;
    const std::string& reported = framework.error().text;
    auto exe = app.executable_path();
    if (!exe)
        return fail(format_message(
            "could not locate bundled {} at {}: the resource resolver reported {}, and the running "
            "executable could not be identified: {}",
            {resource.label, resource.relative_path, reported, exe.error().text}));
    // Two levels up from the executable: /X.app/Contents/MacOS/quenmar gives /X.app/Contents, and
    // the candidate becomes /X.app/Contents/Resources. Each failure message keeps the resolver's
    // own report.
    auto contents = parent_of(*exe).and_then(parent_of);
    if (!contents)
        return fail(format_message(
            "could not locate bundled {} at {}: the resource resolver reported {}, and the running "
            "executable is not inside a macOS Contents/MacOS directory: {}",
            {resource.label, resource.relative_path, reported, display_path(*exe)}));
    fs::path candidate = *contents / "Resources";
    if (!exists_as(candidate, ResourceKind::Directory))
        return fail(format_message(
            "{}'s resource directory is missing at {} while resolving bundled {} at {}; the "
            "resource resolver reported {}",
            {kDisplayName, display_path(candidate), resource.label, resource.relative_path,
             reported}));
    return candidate;
}

// The last component of a path as written: trailing slashes and "." components do not count,
// and a path ending in ".." (or naming only the root) has none.
std::optional<std::string_view> last_component(std::string_view value) {
    // Traces: "/tmp/vorlane-native-test-a/" gives "vorlane-native-test-a"; "/tmp/x/." drops the
    // "." and loops to give "x"; "/tmp/x/.." and "/" give none, as does a bare "." without a
    // slash. A lone "/" is never stripped, so the root does not become empty.
    while (true) {
        while (value.size() > 1 && value.ends_with('/')) value.remove_suffix(1);
        std::size_t slash = value.rfind('/');
        std::string_view last = slash == std::string_view::npos ? value : value.substr(slash + 1);
        // A trailing "." after a slash is cut away, leaving the slash for the next pass to strip.
        if (last == "." && slash != std::string_view::npos) {
            value = value.substr(0, slash + 1);
            continue;
        }
        if (last.empty() || last == "." || last == "..") return std::nullopt;
        return last;
    }
}

bool lies_strictly_beneath(const fs::path& root, const fs::path& base) {
    // Every component of base must match root in order, and root needs at least one more: /tmp/v
    // against /tmp is beneath, /tmp against /tmp is not.
    auto r = root.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++r)
        if (r == root.end() || *r != *b) return false;
    return r != root.end();
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened, a read error and invalid UTF-8 all give none; an empty file
    // gives an empty string.
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = content.str();
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

// std::to_string has no overload for unsigned __int128, so digits are prepended one at a time: 123
// builds "3", "23", "123".
std::string to_decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

}  // namespace

Result<fs::path> required_resource(shellkit::App& app, const BundledResource& resource) {
    fs::path base = SK_TRY(resource_base(app, resource));
    // The relative path is joined to the base, and the result must exist as the resource's kind.
    fs::path joined = base / resource.relative_path;
    if (exists_as(joined, resource.kind)) return joined;
    return fail(format_message(
        "bundled {} {} is missing at {}",
        {resource.label, resource.kind == ResourceKind::Directory ? "directory" : "file",
         display_path(joined)}));
}

Result<fs::path> resolve_test_root(std::string_view value) {
    const std::string invalid = format_message(
        "{} must be an absolute vorlane-native-test-* directory", {kTestRootVariable});
    // The checks on the text come first: the last component must carry the prefix and the path
    // must be absolute, before anything touches the disk.
    auto last = last_component(value);
    if (!last || !valid_utf8(*last) || !last->starts_with(kTestRootPrefix) ||
        !value.starts_with('/'))
        return fail(invalid);

    const fs::path root(value);
    std::error_code ec;
    // The directory is created first because canonical needs an existing path; canonicalizing both
    // sides resolves symlinks before the containment check.
    fs::create_directories(root, ec);
    if (ec) return fail(os_error_text(ec.value()));
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(os_error_text(ec.value()));
    fs::path canonical_temp = fs::canonical(shellkit::paths::temp_dir(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    // The canonical root must have more components than the canonical temporary directory, so the
    // temporary directory itself is refused.
    if (!lies_strictly_beneath(canonical_root, canonical_temp))
        return fail(format_message("{} must resolve beneath the system temporary directory",
                                   {kTestRootVariable}));
    return canonical_root;
}

Result<fs::path> release_data_dir(shellkit::App& app) {
    // Without the test-root variable the app's data directory is used; with it, the value is
    // validated and created again on every call.
    auto value = test_root_value();
    if (!value) return app.app_data_dir();
    return resolve_test_root(*value);
}

Result<std::uint16_t> available_loopback_port() {
    // The platform error code is turned into its OS error text.
    auto port = platform::free_loopback_port();
    if (!port) return fail(os_error_text(port.error().value()));
    return *port;
}

Result<std::string> launch_token() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The count is checked non-negative before the cast to an unsigned type.
    if (since_epoch.count() < 0) return fail("the system clock is set before the Unix epoch");
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Process id and nanoseconds since the epoch joined by a dash, e.g. pid 4242 and 1234 ns give
    // "4242-1234".
    return std::to_string(platform::current_process_id()) + "-" +
           to_decimal(static_cast<unsigned __int128>(nanos));
}

Result<std::string> console_secret() {
    // 32 random bytes become 64 lowercase hex characters, high nibble first: byte 0xa5 gives "a5".
    std::byte bytes[32];
    if (auto filled = platform::random_bytes(bytes); !filled)
        return fail("no random bytes for the console's secret: " +
                    os_error_text(filled.error().value()));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    for (std::byte byte : bytes) {
        const auto value = std::to_integer<unsigned>(byte);
        secret += kHex[value >> 4];
        secret += kHex[value & 15];
    }
    return secret;
}

Result<std::string> service_search_path(const fs::path& ffmpeg_dir,
                                        std::optional<std::string_view> inherited) {
    // The ffmpeg directory comes first, so its tools are found before any inherited ones of the
    // same name.
    std::vector<std::string> entries{ffmpeg_dir.string()};
    std::string_view rest = inherited.value_or("");
    // The inherited value is split at every colon, keeping empty entries; an absent or empty PATH
    // still adds one empty entry, so "/ff" becomes "/ff:".
    while (true) {
        std::size_t colon = rest.find(':');
        entries.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Inherited entries hold no colon after the split, so only the ffmpeg directory can fail
        // this check.
        if (entries[i].find(':') != std::string::npos)
            return fail("path segment contains separator `:`");
        if (i) joined += ':';
        joined += entries[i];
    }
    return joined;
}

Result<Command> service_command(const ServiceLaunch& launch,
                                std::optional<std::string_view> inherited_path) {
    // The service runs serve.py from the pipeline directory with the chosen port and database
    // path.
    Command command{
        .program = launch.python,
        .args = {(launch.pipeline_dir / "serve.py").string(), "--port", std::to_string(launch.port),
                 "--db", launch.database.string()},
        .working_dir = launch.pipeline_dir,
    };
    command.env.emplace_back("VORLANE_READY_FILE", launch.ready_file.string());
    command.env.emplace_back("VORLANE_READY_TOKEN", launch.token);
    command.env.emplace_back("PATH",
                             SK_TRY(service_search_path(launch.ffmpeg_dir, inherited_path)));
    command.env.emplace_back("VORLANE_APP_DATA_ROOT", launch.data_dir.string());
    command.env.emplace_back("VORLANE_DATA_DIR", launch.data_dir.string());
    command.env.emplace_back("VORLANE_CONFIG_DIR", (launch.data_dir / "config").string());
    command.env.emplace_back("VORLANE_PYTHON", launch.python.string());
    command.env.emplace_back("VORLANE_PROFILE", "release");
    command.env.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
    // An empty secret leaves the variable out rather than setting it empty.
    if (!launch.secret.empty()) command.env.emplace_back("VORLANE_CONSOLE_SECRET", launch.secret);
    return command;
}

Result<ChildProcess> launch_service(const ServiceLaunch& launch) {
    // The shell's own PATH is the one extended; an unset variable is passed as absent.
    const char* path = std::getenv("PATH");
    Command command = SK_TRY(
        service_command(launch, path ? std::optional<std::string_view>(path) : std::nullopt));
    auto child = ChildProcess::spawn(command);
    if (!child)
        return fail(
            format_message("failed to start {} via {}: {}",
                           {kDisplayName, display_path(launch.python), child.error().text}));
    return child;
}

ReadyWatch::ReadyWatch(const fs::path& ready_file, platform::ProcessId child)
    : name_(ready_file.filename().string()) {
    // Either watch may fail to open; its empty optional then adds no descriptor to the wait.
    if (auto watch = platform::ExitWatch::open(child)) child_ = std::move(*watch);
    fs::path dir = ready_file.parent_path();
    // A bare file name has an empty parent, so the current directory is watched.
    if (dir.empty()) dir = ".";
    if (auto watch = platform::FolderWatch::open(dir)) folder_ = std::move(*watch);
}

ReadyWake ReadyWatch::sleep_at_most(std::chrono::steady_clock::duration longest) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + longest;
    // Slot 0 is the folder, 1 the child and 2 the quit descriptor; a watch that could not be
    // opened is -1.
    const int watched[3] = {folder_ ? folder_->descriptor() : -1,
                            child_ ? child_->descriptor() : -1,
                            shellkit::quit_signals::descriptor()};
    // With nothing to wait on, the pass is a plain sleep until the deadline.
    if (std::ranges::all_of(watched, [](int fd) { return fd < 0; })) {
        std::this_thread::sleep_until(until);
        return ReadyWake::PassOver;
    }
    while (true) {
        // The deadline is fixed once, so a change to some other file does not lengthen the pass;
        // rounding up keeps a sub-millisecond remainder from becoming a zero timeout.
        auto left = ceil<milliseconds>(until - steady_clock::now());
        if (left.count() <= 0) return ReadyWake::PassOver;
        auto woke = platform::wait_for_input(watched, left);
        // If waiting itself fails, the rest of the pass is slept away.
        if (!woke) {
            std::this_thread::sleep_until(until);
            return ReadyWake::PassOver;
        }
        // When several are ready together, a quit request wins over the child's end, which wins
        // over a folder change.
        if ((*woke)[2]) return ReadyWake::QuitRequested;
        if ((*woke)[1]) return ReadyWake::ChildEnded;
        if ((*woke)[0]) {
            // A lost change or a removed directory: the next pass has to look for itself.
            auto changes = folder_->take_changes();
            // Changes that do not name the ready file keep the pass waiting.
            if (changes.lost || std::ranges::find(changes.names, name_) != changes.names.end())
                return ReadyWake::ReadyFileWritten;
        }
    }
}

// "20 seconds" for the shell's own limit; shorter limits (tests) as they are.
std::string describe_limit(std::chrono::steady_clock::duration limit) {
    using namespace std::chrono;
    // Adds "s" except for a count of exactly 1.
    auto whole = [](auto count, std::string_view unit) {
        return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
    };
    // Whole seconds are shown in seconds, anything else in milliseconds, truncated: 20 s gives "20
    // seconds", 1500 ms gives "1500 milliseconds".
    if (limit % seconds(1) == steady_clock::duration::zero())
        return whole(duration_cast<seconds>(limit).count(), "second");
    return whole(duration_cast<milliseconds>(limit).count(), "millisecond");
}

fs::path ready_file_path(const fs::path& runtime_dir, std::string_view token) {
    // E.g. token "4242-1234" gives runtime/service-ready-4242-1234.txt; the token keeps the files
    // of different launches apart.
    return runtime_dir / format_message("service-ready-{}.txt", {token});
}

Result<> wait_service_ready(ChildProcess& child, std::uint16_t port, const fs::path& ready_file,
                            std::string_view token, std::chrono::steady_clock::duration limit) {
    const auto started = std::chrono::steady_clock::now();
    // Watching begins before the first read, so a token written after that read still wakes us.
    ReadyWatch watch(ready_file, child.pid());
    // Each pass checks, in order, a quit request, the limit, the child's exit and then readiness;
    // a try_wait error ends the wait with that error.
    while (true) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // The user or the system asked the shell to end: the service is not waited for.
        if (shellkit::quit_signals::received())
            return fail(
                format_message("the start of {} was ended by a request to quit", {kDisplayName}));
        if (elapsed >= limit)
            return fail(format_message("the local {} service did not answer within {}",
                                       {kDisplayName, describe_limit(limit)}));
        auto status = SK_TRY(child.try_wait());
        if (status)
            return fail(format_message("the local {} service exited during startup ({})",
                                       {kDisplayName, status->describe()}));
        // Ready means the file holds exactly the token, with nothing else such as a newline, and
        // the port accepts a connection; a missing or partial file only waits another pass.
        if (auto content = read_utf8_file(ready_file);
            content && *content == token && platform::loopback_port_accepts(port))
            return {};
        // A pass lasts at most one poll interval, and none outlasts the limit.
        watch.sleep_at_most(
            std::min<std::chrono::steady_clock::duration>(kReadyPollInterval, limit - elapsed));
    }
}

namespace {

// Creates the directory and its parents and returns it, so the result can feed the next step.
Result<fs::path> create_dir_all(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return dir;
}

// Hears the service's end for as long as it runs. An end that the shell did not cause (the
// child is still in ServerChild) is taken out of the slot and reported.
void watch_service(shellkit::App& app, platform::ProcessId pid, std::uint16_t port) {
    // The watch is opened for this pid before the callback is registered on its descriptor.
    auto watch = platform::ExitWatch::open(pid);
    // Without an exit watch (an old kernel) a death is found at the next Refresh.
    if (!watch) return;
    const int descriptor = watch->descriptor();
    // The shared pointer keeps the exit watch, and so its descriptor, alive for as long as the
    // callback holds it.
    auto held = std::make_shared<platform::ExitWatch>(std::move(*watch));
    (void)app.watch_readable(descriptor, [&app, pid, port, held]() mutable {
        auto* slot = app.try_state<ServerChild>();
        std::optional<ExitStatus> ended;
        bool ours = false;
        if (slot) {
            std::lock_guard lock(slot->mutex);
            // Only a slot that still holds this pid counts: once the shell has reset or replaced
            // the child, ours stays false and the watch is dropped quietly.
            if (slot->child && slot->child->pid() == pid) {
                ours = true;
                // A try_wait error gives no status, so the callback returns true just as for a
                // running child.
                if (auto status = slot->child->try_wait(); status && *status) {
                    ended = **status;
                    slot->child.reset();
                    slot->stopped = true;
                }
            }
        }
        // Returning true leaves the watch held; every other path releases it and returns false.
        if (ours && !ended) return true;
        held.reset();
        // service_stopped runs after the slot's lock is released.
        if (ended) service_stopped(app, *ended, port);
        return false;
    });
}

}  // namespace

Result<LaunchedService> launch_console_service(shellkit::App& app) {
    // Every bundled resource is located before anything is created or started; ffprobe is only
    // checked for presence, and PATH gets the directory that holds ffmpeg.
    auto python = SK_TRY(required_resource(app, kPythonRuntime));
    auto pipeline = SK_TRY(required_resource(app, kPipeline));
    auto ffmpeg = SK_TRY(required_resource(app, kFfmpeg));
    SK_TRY_VOID(required_resource(app, kFfprobe));
    auto terminology = SK_TRY(required_resource(app, kTerminology));

    ServiceLaunch launch{
        .python = python, .pipeline_dir = pipeline, .ffmpeg_dir = ffmpeg.parent_path()};
    // The data directory, and the runtime directory beneath it, are created as needed.
    launch.data_dir = SK_TRY(create_dir_all(SK_TRY(release_data_dir(app))));
    launch.database = launch.data_dir / "vorlane.db";
    launch.port = SK_TRY(available_loopback_port());
    launch.token = SK_TRY(launch_token());
    auto runtime_dir = SK_TRY(create_dir_all(launch.data_dir / "runtime"));
    launch.ready_file = ready_file_path(runtime_dir, launch.token);
    launch.secret = SK_TRY(console_secret());
    // The cookie is set only after start_service reports the service ready; any failure above
    // returns before it.
    SK_TRY_VOID(start_service(app, launch));
    // Every window of the shell loads from the service; only they carry its secret. A restart
    // replaces the cookie of the service that went with the new one.
    SK_TRY_VOID(app.set_session_cookie({.host = std::string(kServiceHost),
                                        .name = std::string(kSecretCookie),
                                        .value = launch.secret}));
    return LaunchedService{.port = launch.port, .terminology = std::move(terminology)};
}

void append_station_log(shellkit::App& app, std::string_view line) {
    // Without a data directory the line is dropped.
    auto data_dir = release_data_dir(app);
    if (!data_dir) return;
    using namespace std::chrono;
    // UTC time truncated to the second, formatted as year-month-day, a T, hours:minutes:seconds
    // and a Z.
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string entry = std::string(stamp) + " shell: " + std::string(line) + "\n";
    // One write, so that lines of the shell and the service never interleave; a failure is
    // ignored.
    (void)platform::append_to_file(*data_dir / kStationLogName, entry);
}

std::string console_url(std::uint16_t port) {
    return "http://" + std::string(kServiceHost) + ":" + std::to_string(port) + "/";
}

void service_stopped(shellkit::App& app, const ExitStatus& status, std::uint16_t port) {
    // Whoever listens on that port from now on is a stranger.
    app.retire_loopback_port(port);
    // The message goes both to standard error and to the station log.
    const std::string what = format_message("the local {} service stopped unexpectedly ({})",
                                            {kDisplayName, status.describe()});
    std::fprintf(stderr, "%s: %s\n", std::string(kDisplayName).c_str(), what.c_str());
    std::fflush(stderr);
    append_station_log(app, what);
    // Their pages came from the service; without it they can do nothing.
    for (std::string_view label : {kSettingsLabel, kHelpLabel})
        if (auto window = app.window(label)) (void)window->destroy();
    // The console window stays open but shows the embedded stopped page instead of the service's
    // address.
    if (auto console = app.window(kConsoleLabel))
        (void)console->load(shellkit::EmbeddedPage{std::string(kConsoleStoppedPage)});
}

bool service_stopped_state(shellkit::App& app) {
    auto* slot = app.try_state<ServerChild>();
    // No slot means the service was never started here, which counts as not stopped.
    if (!slot) return false;
    std::lock_guard lock(slot->mutex);
    return slot->stopped;
}

namespace {

// Removes the ready file and whatever the service left half-written beside it when it was
// stopped in the middle of writing it ("<name>.<anything>" or ".<name>.<anything>"). The names
// carry this launch's token, so nothing of another launch is touched.
void remove_ready_file(const fs::path& ready_file) {
    std::error_code ignored;
    // Errors are ignored throughout, and the directory walk stops at its first error.
    fs::remove(ready_file, ignored);
    const std::string name = ready_file.filename().string();
    std::error_code error;
    for (fs::directory_iterator it(ready_file.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string entry = it->path().filename().string();
        // For "service-ready-T.txt" this matches "service-ready-T.txt.tmp" and
        // ".service-ready-T.txt.x" but not the files of another token.
        if (entry.starts_with(name + ".") || entry.starts_with("." + name + "."))
            fs::remove(it->path(), ignored);
    }
}

}  // namespace

Result<> start_service(shellkit::App& app, const ServiceLaunch& launch,
                       std::chrono::steady_clock::duration limit) {
    // A spawn failure returns before the web engine is prepared.
    ChildProcess child = SK_TRY(launch_service(launch));
    // The web engine starts while the service does, the service first, since the console
    // waits for it; nothing is shown before the service is ready.
    app.prepare_web_engine();
    auto ready = wait_service_ready(child, launch.port, launch.ready_file, launch.token, limit);
    // On a failed wait the child is killed and reaped and the ready file removed before the error
    // is returned, so the failed child is never put into the slot.
    if (!ready) {
        kill_and_reap(child);
        remove_ready_file(launch.ready_file);
        return ready;
    }
    remove_ready_file(launch.ready_file);
    // The pid is taken before the child is moved into the slot.
    const platform::ProcessId pid = child.pid();
    {
        auto& slot = app.state<ServerChild>();
        std::lock_guard lock(slot.mutex);
        slot.child = std::move(child);
        // A new child clears the stopped flag of a previous one, so Refresh and the watcher see
        // the restarted service.
        slot.stopped = false;
    }
    // The slot is filled before the watcher starts, so its first callback finds this pid as ours.
    watch_service(app, pid, launch.port);
    return {};
}

}  // namespace quenmar
