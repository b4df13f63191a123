#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "service.hpp"
#include "shell.hpp"
#include "text.hpp"

namespace quenmar {
namespace {

using shellkit::fail;
using shellkit::Result;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "forward\n";
constexpr std::chrono::milliseconds kRetryInterval{50};
// How long either side waits on the other's socket: a holder reading a request, a later start
// connecting. Both are local and immediate unless something is stuck.
constexpr timeval kSocketTimeout{.tv_sec = 0, .tv_usec = 500'000};

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

// The address of a socket in a directory. A path too long for sockaddr_un is reached through a
// descriptor of the directory, which the address then needs for as long as it is used.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t size = 0;
    Fd directory;
};

Result<SocketAddress> socket_address(const fs::path& dir, std::string_view name) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::string path = (dir / name).string();
    if (path.size() >= sizeof(result.address.sun_path)) {
        result.directory = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!result.directory.valid())
            return fail(format_message("cannot open the data directory {}: {}",
                                       {display_path(dir), os_error_text(errno)}));
        path = "/proc/self/fd/" + std::to_string(result.directory.get()) + "/" + std::string(name);
    }
    std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
    result.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return result;
}

const sockaddr* as_sockaddr(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(&address.address);
}

// The lock, or an invalid descriptor when another process holds it.
Result<Fd> try_lock(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid())
        return fail(format_message("cannot open the instance lock {}: {}",
                                   {display_path(path), os_error_text(errno)}));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Fd();
        return fail(format_message("cannot take the instance lock {}: {}",
                                   {display_path(path), os_error_text(errno)}));
    }
    return fd;
}

bool from_this_user(int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::geteuid();
}

// Whether the connection carries the one request there is. A peer that sends nothing within
// the timeout, or something else, asks for nothing.
bool read_request(int connection) {
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
    std::string received;
    char buffer[64];
    while (received.size() < kRequest.size()) {
        ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received == kRequest;
}

// Runs on the main loop whenever the listening socket has connections waiting.
void answer_later_starts(shellkit::App& app) {
    auto* guard = app.try_state<InstanceGuard>();
    if (!guard) return;
    bool asked = false;
    while (true) {
        Fd connection(::accept4(guard->listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // EAGAIN: none left
        }
        if (from_this_user(connection.get()) && read_request(connection.get())) asked = true;
    }
    if (asked) bring_console_forward(app);
}

Result<InstanceClaim> become_holder(shellkit::App& app, const fs::path& dir, Fd lock) {
    const fs::path socket_path = dir / kInstanceSocketName;
    auto address = SK_TRY(socket_address(dir, kInstanceSocketName));
    // Holding the lock makes a socket left by an earlier holder ours to replace.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return fail(format_message("cannot remove the old instance socket {}: {}",
                                   {display_path(socket_path), os_error_text(errno)}));
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid() || ::bind(listener.get(), as_sockaddr(address), address.size) != 0 ||
        ::listen(listener.get(), 8) != 0)
        return fail(format_message("cannot listen on the instance socket {}: {}",
                                   {display_path(socket_path), os_error_text(errno)}));
    if (!app.manage<InstanceGuard>())
        return fail(format_message("the data directory {} was already claimed by this shell",
                                   {display_path(dir)}));
    auto& guard = app.state<InstanceGuard>();
    guard.lock_fd = lock.release();
    guard.listen_fd = listener.release();
    guard.socket_path = socket_path;
    SK_TRY_VOID(app.watch_readable(guard.listen_fd, [&app] { answer_later_starts(app); }));
    return InstanceClaim::Holder;
}

// Hands the request to the holder. The holder reads it when its loop gets to it, which may be
// after its own start has finished; this start does not wait for that.
Result<> ask_holder(const fs::path& dir) {
    auto address = SK_TRY(socket_address(dir, kInstanceSocketName));
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid()) return fail(os_error_text(errno));
    // Bounds connect as well as send on a Unix socket whose holder has stopped accepting.
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
    while (::connect(connection.get(), as_sockaddr(address), address.size) != 0)
        if (errno != EINTR) return fail(os_error_text(errno));
    std::string_view rest = kRequest;
    while (!rest.empty()) {
        ssize_t sent = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return fail(os_error_text(errno));
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

}  // namespace

InstanceGuard::~InstanceGuard() {
    if (listen_fd >= 0) ::close(listen_fd);
    // Removed while the lock is still held, so it never removes a later holder's socket.
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
    if (lock_fd >= 0) ::close(lock_fd);
}

Result<InstanceClaim> claim_instance(shellkit::App& app, const fs::path& data_dir,
                                     std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (true) {
        Fd lock = SK_TRY(try_lock(data_dir / kInstanceLockName));
        if (lock.valid()) return become_holder(app, data_dir, std::move(lock));
        // Between its lock and its socket a holder is briefly unreachable; a holder that has
        // just ended has let go of the lock, and the next round takes it.
        auto asked = ask_holder(data_dir);
        if (asked) return InstanceClaim::Forwarded;
        if (Clock::now() >= deadline)
            return fail(format_message(
                "another {} shell holds the data directory {} but does not answer: {}",
                {kDisplayName, display_path(data_dir), asked.error().text}));
        std::this_thread::sleep_for(kRetryInterval);
    }
}

Result<InstanceClaim> claim_data_dir(shellkit::App& app) {
    auto data_dir = release_data_dir(app);
    if (!data_dir) return InstanceClaim::Holder;
    std::error_code ec;
    fs::create_directories(*data_dir, ec);
    if (ec) return InstanceClaim::Holder;
    return claim_instance(app, *data_dir);
}

void bring_console_forward(shellkit::App& app) {
    shellkit::WindowHandle window = app.window(kConsoleLabel);
    if (!window) window = app.window(kStartupErrorLabel);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

}  // namespace quenmar
