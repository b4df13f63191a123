#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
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
#include "shellkit/quit_signals.hpp"
#include "text.hpp"

namespace quenmar {
namespace {

using shellkit::fail;
using shellkit::Result;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "forward\n";
constexpr std::string_view kAnswer = "shown\n";
constexpr std::chrono::milliseconds kRetryInterval{50};
// How long a later start waits to connect or send to a holder that has stopped accepting.
constexpr timeval kSocketTimeout{.tv_sec = 0, .tv_usec = 500'000};
// Connections that have not yet sent their whole request and are read as they come.
constexpr int kMostWaiting = 32;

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

// What is left of one later start's request to read; it is read as it comes, so a client that
// sends nothing, or sends slowly, never holds up the loop.
struct PendingRequest {
    Fd connection;
    std::string received;
};

// Reads what has come; true once the request is complete (or the peer is done or wrong).
bool read_available(PendingRequest& request, bool& asked) {
    char buffer[64];
    while (request.received.size() < kRequest.size()) {
        ssize_t count = ::recv(request.connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (count <= 0) return true;
        request.received.append(buffer, static_cast<std::size_t>(count));
    }
    asked = request.received == kRequest;
    return true;
}

// Brings the console forward and tells the later start so, which then ends in peace.
void answer(shellkit::App& app, PendingRequest& request) {
    bring_console_forward(app);
    (void)::send(request.connection.get(), kAnswer.data(), kAnswer.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Runs on the main loop whenever the listening socket has connections waiting.
void answer_later_starts(shellkit::App& app) {
    auto* guard = app.try_state<InstanceGuard>();
    if (!guard) return;
    while (true) {
        Fd connection(::accept4(guard->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // EAGAIN: none left
        }
        if (!from_this_user(connection.get())) continue;
        auto request = std::make_shared<PendingRequest>();
        request->connection = std::move(connection);
        bool asked = false;
        if (read_available(*request, asked)) {
            if (asked) answer(app, *request);
            continue;
        }
        // The rest comes later, if at all; a few such connections may wait, more are dropped.
        if (guard->waiting >= kMostWaiting) continue;
        ++guard->waiting;
        const int fd = request->connection.get();
        auto watched = app.watch_readable(fd, [&app, request]() mutable {
            bool asked = false;
            if (!read_available(*request, asked)) return true;
            if (asked) answer(app, *request);
            request->connection.reset();
            if (auto* guard = app.try_state<InstanceGuard>()) --guard->waiting;
            return false;
        });
        if (!watched) --guard->waiting;
    }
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
        ::listen(listener.get(), 64) != 0)
        return fail(format_message("cannot listen on the instance socket {}: {}",
                                   {display_path(socket_path), os_error_text(errno)}));
    if (!app.manage<InstanceGuard>())
        return fail(format_message("the data directory {} was already claimed by this shell",
                                   {display_path(dir)}));
    auto& guard = app.state<InstanceGuard>();
    guard.lock_fd = lock.release();
    guard.listen_fd = listener.release();
    guard.socket_path = socket_path;
    SK_TRY_VOID(app.watch_readable(guard.listen_fd, [&app] {
        answer_later_starts(app);
        return true;
    }));
    return InstanceClaim::Holder;
}

// Hands the request to the holder and waits until `deadline` for its answer, which it sends
// once its console is in front.
enum class Asked { Answered, Unreachable, Silent };

Asked ask_holder(const fs::path& dir, Clock::time_point deadline) {
    auto address = socket_address(dir, kInstanceSocketName);
    if (!address) return Asked::Unreachable;
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid()) return Asked::Unreachable;
    // Bounds connect as well as send on a Unix socket whose holder has stopped accepting.
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
    while (::connect(connection.get(), as_sockaddr(*address), address->size) != 0)
        if (errno != EINTR) return errno == EAGAIN ? Asked::Silent : Asked::Unreachable;
    std::string_view rest = kRequest;
    while (!rest.empty()) {
        ssize_t sent = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return errno == EAGAIN ? Asked::Silent : Asked::Unreachable;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string received;
    while (received.size() < kAnswer.size()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || shellkit::quit_signals::received()) return Asked::Silent;
        pollfd entry{.fd = connection.get(), .events = POLLIN, .revents = 0};
        int fds = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (fds < 0 && errno != EINTR) return Asked::Silent;
        if (fds <= 0) continue;
        char buffer[16];
        ssize_t count = ::recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A holder that ends meanwhile lets go of the lock; the next round takes it.
        if (count <= 0) return Asked::Unreachable;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received == kAnswer ? Asked::Answered : Asked::Silent;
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
        switch (ask_holder(data_dir, deadline)) {
            case Asked::Answered:
                return InstanceClaim::Forwarded;
            case Asked::Silent:
                return InstanceClaim::Unanswered;
            case Asked::Unreachable:
                break;
        }
        if (Clock::now() >= deadline || shellkit::quit_signals::received())
            return InstanceClaim::Unanswered;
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
