/*
 * Linux side of the local socket layer: flock file locks, Unix-domain stream connections and
 * listeners addressed by LocalAddress, and loopback TCP probes. LocalAddress::in produces the path
 * that unix_address copies into a sockaddr_un. When the full path is too long, it opens the folder
 * and addresses the socket through /proc/self/fd, so the address must stay alive while the path is
 * used. Listeners and accepted connections are non-blocking; connections made by connect block,
 * with a send timeout.
 */
#include "shellkit/platform/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shellkit::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

struct UnixAddress {
    sockaddr_un address{};
    socklen_t size = 0;
};

UnixAddress unix_address(const LocalAddress& local) {
    // LocalAddress::in has made sure that the path fits.
    UnixAddress result;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, local.path().c_str(), local.path().size() + 1);
    // The length covers the family field, the path and its NUL; example: "/tmp/a.sock" has 11
    // characters, giving 2 + 12 = 14.
    result.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + local.path().size() + 1);
    return result;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// O_NOFOLLOW refuses a symlink as the last component; the lock belongs to this descriptor and is
// released when it closes.
SystemResult<FileLock> FileLock::open(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid()) return std::unexpected(last_error());
    return FileLock(std::move(fd));
}

// Returns false when another open file holds the lock, retries on EINTR and reports any other
// error.
SystemResult<bool> FileLock::try_take() {
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return std::unexpected(last_error());
    }
    return true;
}

SystemResult<LocalAddress> LocalAddress::in(const std::filesystem::path& folder,
                                            std::string_view name) {
    LocalAddress result;
    result.path_ = (folder / name).string();
    // sun_path must hold the path and its NUL; a longer path is reached through the folder's
    // descriptor, which folder_ keeps open so the number stays valid.
    if (result.path_.size() >= sizeof(sockaddr_un::sun_path)) {
        result.folder_ = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!result.folder_.valid()) return std::unexpected(last_error());
        result.path_ =
            "/proc/self/fd/" + std::to_string(result.folder_.get()) + "/" + std::string(name);
    }
    return result;
}

// Example: a patience of 1500 ms becomes a timeout of 1 s and 500000 µs; connect is retried on
// EINTR, and any other error is returned.
SystemResult<LocalConnection> LocalConnection::connect(const LocalAddress& address,
                                                       std::chrono::milliseconds patience) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(last_error());
    // Bounds connect as well as send on a Unix socket whose listener has stopped accepting.
    const timeval timeout{.tv_sec = static_cast<time_t>(patience.count() / 1000),
                          .tv_usec = static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const UnixAddress target = unix_address(address);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.size) !=
           0)
        if (errno != EINTR) return std::unexpected(last_error());
    return LocalConnection(std::move(fd));
}

// Compares the peer's uid recorded by the kernel with this process's effective uid; a failed
// lookup gives false.
bool LocalConnection::peer_is_same_user() const {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::geteuid();
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
SystemResult<> LocalConnection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return std::unexpected(last_error());
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

// Best effort: it may send nothing or only a prefix, and the result is ignored.
void LocalConnection::send_now(std::string_view bytes) {
    (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Returns nullopt when no data is waiting and an empty string when the peer has closed or recv
// failed; otherwise at most most bytes.
std::optional<std::string> LocalConnection::receive_now(std::size_t most) {
    std::string buffer(most, '\0');
    while (true) {
        ssize_t count = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        buffer.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
        return buffer;
    }
}

// bind fails if a file already exists at the path; the listening socket is non-blocking, with a
// backlog of 64.
SystemResult<LocalListener> LocalListener::listen(const LocalAddress& address) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const UnixAddress target = unix_address(address);
    if (!fd.valid() ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.size) != 0 ||
        ::listen(fd.get(), 64) != 0)
        return std::unexpected(last_error());
    return LocalListener(std::move(fd));
}

// ECONNABORTED and EINTR retry; any other failure, including an empty queue, returns nullopt.
std::optional<LocalConnection> LocalListener::accept() {
    while (true) {
        Fd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.valid()) return LocalConnection(std::move(connection));
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return std::nullopt;  // EAGAIN: none left
    }
}

// Binding port 0 makes the kernel pick a port, which getsockname reads back; the socket closes on
// return, leaving the port unbound.
SystemResult<std::uint16_t> free_loopback_port() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(last_error());
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(last_error());
    return ntohs(address.sin_port);
}

bool loopback_port_accepts(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_in address = loopback(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace shellkit::platform
