#include "service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell.hpp"
#include "shellkit/paths.hpp"
#include "text.hpp"

namespace quenmar {
namespace {

using shellkit::fail;
using shellkit::Result;

constexpr std::string_view kTestRootPrefix = "vorlane-native-test-";

bool exists_as(const fs::path& path, ResourceKind kind) {
    std::error_code ec;
    return kind == ResourceKind::Directory ? fs::is_directory(path, ec)
                                           : fs::is_regular_file(path, ec);
}

// The parent of a path; a root or empty path has none.
std::optional<fs::path> parent_of(const fs::path& path) {
    if (path.empty() || path == path.root_path()) return std::nullopt;
    return path.parent_path();
}

Result<fs::path> resource_base(shellkit::App& app, const BundledResource& resource) {
    auto framework = app.resource_dir();
    if (framework) return *framework;
    const std::string& reported = framework.error().text;
    auto exe = app.executable_path();
    if (!exe)
        return fail(format_message(
            "could not locate bundled {} at {}: the resource resolver reported {}, and the running "
            "executable could not be identified: {}",
            {resource.label, resource.relative_path, reported, exe.error().text}));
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
    while (true) {
        while (value.size() > 1 && value.ends_with('/')) value.remove_suffix(1);
        std::size_t slash = value.rfind('/');
        std::string_view last = slash == std::string_view::npos ? value : value.substr(slash + 1);
        if (last == "." && slash != std::string_view::npos) {
            value = value.substr(0, slash + 1);
            continue;
        }
        if (last.empty() || last == "." || last == "..") return std::nullopt;
        return last;
    }
}

bool lies_strictly_beneath(const fs::path& root, const fs::path& base) {
    auto r = root.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++r)
        if (r == root.end() || *r != *b) return false;
    return r != root.end();
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = content.str();
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

bool port_accepts(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

constexpr std::uint32_t kReadyFileEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    if (pid > 0) return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    (void)pid;
    return -1;
}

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
    auto last = last_component(value);
    if (!last || !valid_utf8(*last) || !last->starts_with(kTestRootPrefix) ||
        !value.starts_with('/'))
        return fail(invalid);

    const fs::path root(value);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(os_error_text(ec.value()));
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(os_error_text(ec.value()));
    fs::path canonical_temp = fs::canonical(shellkit::paths::temp_dir(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (!lies_strictly_beneath(canonical_root, canonical_temp))
        return fail(format_message("{} must resolve beneath the system temporary directory",
                                   {kTestRootVariable}));
    return canonical_root;
}

Result<fs::path> release_data_dir(shellkit::App& app) {
    auto value = test_root_value();
    if (!value) return app.app_data_dir();
    return resolve_test_root(*value);
}

Result<std::uint16_t> available_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int error = errno;
        close(fd);
        return fail(os_error_text(error));
    }
    close(fd);
    return ntohs(address.sin_port);
}

Result<std::string> launch_token() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return fail(os_error_text(errno));
    if (now.tv_sec < 0) return fail("the system clock is set before the Unix epoch");
    unsigned __int128 nanos = static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u +
                              static_cast<unsigned>(now.tv_nsec);
    return std::to_string(getpid()) + "-" + to_decimal(nanos);
}

Result<std::string> console_secret() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return fail("no random bytes for the console's secret: " + os_error_text(errno));
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    for (unsigned char byte : bytes) {
        secret += kHex[byte >> 4];
        secret += kHex[byte & 15];
    }
    return secret;
}

Result<std::string> service_search_path(const fs::path& ffmpeg_dir,
                                        std::optional<std::string_view> inherited) {
    std::vector<std::string> entries{ffmpeg_dir.string()};
    std::string_view rest = inherited.value_or("");
    while (true) {
        std::size_t colon = rest.find(':');
        entries.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].find(':') != std::string::npos)
            return fail("path segment contains separator `:`");
        if (i) joined += ':';
        joined += entries[i];
    }
    return joined;
}

Result<Command> service_command(const ServiceLaunch& launch,
                                std::optional<std::string_view> inherited_path) {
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
    if (!launch.secret.empty()) command.env.emplace_back("VORLANE_CONSOLE_SECRET", launch.secret);
    return command;
}

Result<ChildProcess> launch_service(const ServiceLaunch& launch) {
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

ReadyWatch::ReadyWatch(const fs::path& ready_file, pid_t child)
    : name_(ready_file.filename().string()), child_(open_process_descriptor(child)) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return;
    fs::path dir = ready_file.parent_path();
    if (dir.empty()) dir = ".";
    if (inotify_add_watch(inotify_, dir.c_str(), kReadyFileEvents | IN_ONLYDIR) < 0) {
        close(inotify_);
        inotify_ = -1;
    }
}

ReadyWatch::~ReadyWatch() {
    if (inotify_ >= 0) close(inotify_);
    if (child_ >= 0) close(child_);
}

bool ReadyWatch::names_ready_file(const char* events, std::size_t length) const {
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
        // A lost queue or a removed directory: the next pass has to look for itself.
        if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) return true;
        if (event->len > 0 && name_ == event->name) return true;
        offset += sizeof(inotify_event) + event->len;
    }
    return false;
}

ReadyWake ReadyWatch::sleep_at_most(std::chrono::steady_clock::duration longest) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + longest;
    if (inotify_ < 0 && child_ < 0) {
        std::this_thread::sleep_until(until);
        return ReadyWake::PassOver;
    }
    while (true) {
        auto left = ceil<milliseconds>(until - steady_clock::now()).count();
        if (left <= 0) return ReadyWake::PassOver;
        pollfd watched[2] = {{.fd = inotify_, .events = POLLIN}, {.fd = child_, .events = POLLIN}};
        // poll() skips entries with a negative descriptor.
        int ready = poll(watched, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_until(until);
            return ReadyWake::PassOver;
        }
        if (ready <= 0) continue;
        if (watched[1].revents) return ReadyWake::ChildEnded;
        if (watched[0].revents) {
            alignas(inotify_event) char events[4096];
            bool ours = false;
            ssize_t length;
            while ((length = read(inotify_, events, sizeof events)) > 0)
                ours = names_ready_file(events, static_cast<std::size_t>(length)) || ours;
            if (ours) return ReadyWake::ReadyFileWritten;
        }
    }
}

// "20 seconds" for the shell's own limit; shorter limits (tests) as they are.
std::string describe_limit(std::chrono::steady_clock::duration limit) {
    using namespace std::chrono;
    auto whole = [](auto count, std::string_view unit) {
        return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
    };
    if (limit % seconds(1) == steady_clock::duration::zero())
        return whole(duration_cast<seconds>(limit).count(), "second");
    return whole(duration_cast<milliseconds>(limit).count(), "millisecond");
}

fs::path ready_file_path(const fs::path& runtime_dir, std::string_view token) {
    return runtime_dir / format_message("service-ready-{}.txt", {token});
}

Result<> wait_service_ready(ChildProcess& child, std::uint16_t port, const fs::path& ready_file,
                            std::string_view token, std::chrono::steady_clock::duration limit) {
    const auto started = std::chrono::steady_clock::now();
    // Watching begins before the first read, so a token written after that read still wakes us.
    ReadyWatch watch(ready_file, child.pid());
    while (true) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= limit)
            return fail(format_message("the local {} service did not answer within {}",
                                       {kDisplayName, describe_limit(limit)}));
        auto status = SK_TRY(child.try_wait());
        if (status)
            return fail(format_message("the local {} service exited during startup ({})",
                                       {kDisplayName, status->describe()}));
        if (auto content = read_utf8_file(ready_file);
            content && *content == token && port_accepts(port))
            return {};
        // A pass lasts at most one poll interval, and none outlasts the limit.
        watch.sleep_at_most(
            std::min<std::chrono::steady_clock::duration>(kReadyPollInterval, limit - elapsed));
    }
}

Result<> start_service(shellkit::App& app, const ServiceLaunch& launch,
                       std::chrono::steady_clock::duration limit) {
    ChildProcess child = SK_TRY(launch_service(launch));
    // The web engine starts while the service does, the service first, since the console
    // waits for it; nothing is shown before the service is ready.
    app.prepare_web_engine();
    auto ready = wait_service_ready(child, launch.port, launch.ready_file, launch.token, limit);
    std::error_code ignored;
    if (!ready) {
        kill_and_reap(child);
        fs::remove(launch.ready_file, ignored);
        return ready;
    }
    fs::remove(launch.ready_file, ignored);
    auto& slot = app.state<ServerChild>();
    std::lock_guard lock(slot.mutex);
    slot.child = std::move(child);
    return {};
}

}  // namespace quenmar
