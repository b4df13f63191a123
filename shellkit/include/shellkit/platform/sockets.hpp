// Sockets the shell needs: a lock and a local socket that make one instance per data folder, and
// the loopback ports of the console's service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shellkit/platform/descriptor.hpp"

namespace shellkit::platform {

// An exclusive lock on a file, held for as long as its owner keeps it; the system lets go of it
// when the process ends, however it ends.
class FileLock {
  public:
    FileLock() = default;
    // Opens the lock file, creating it, never through a link.
    static SystemResult<FileLock> open(const std::filesystem::path& path);
    // Takes the lock without waiting; false while another process holds it.
    SystemResult<bool> try_take();

  private:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// Where a local socket lives: a name in a folder. A path too long for the system's socket
// address is reached through a descriptor of the folder, held as long as the address is.
class LocalAddress {
  public:
    static SystemResult<LocalAddress> in(const std::filesystem::path& folder,
                                         std::string_view name);
    const std::string& path() const { return path_; }

  private:
    LocalAddress() = default;
    std::string path_;
    Fd folder_;
};

class LocalConnection {
  public:
    LocalConnection() = default;
    // Connects to a listening socket. Connecting and each send wait at most `patience` for a
    // listener that has stopped accepting, then fail with resource_unavailable_try_again.
    static SystemResult<LocalConnection> connect(const LocalAddress& address,
                                                 std::chrono::milliseconds patience);
    int descriptor() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    void close() { fd_.reset(); }

    // Whether the process at the other end runs as this process's user.
    bool peer_is_same_user() const;
    SystemResult<> send_all(std::string_view bytes);
    // Sends what the socket takes without waiting; what it does not take is dropped.
    void send_now(std::string_view bytes);
    // What has arrived, at most `most` bytes, without waiting: nothing while more may come, an
    // empty text once the peer is done (or the connection failed).
    std::optional<std::string> receive_now(std::size_t most);

  private:
    friend class LocalListener;
    explicit LocalConnection(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

class LocalListener {
  public:
    LocalListener() = default;
    // Listens at the address, which must be free; accepting never blocks.
    static SystemResult<LocalListener> listen(const LocalAddress& address);
    // Readable while connections are waiting.
    int descriptor() const { return fd_.get(); }
    // The next waiting connection (it never blocks either); nothing once none is left.
    std::optional<LocalConnection> accept();

  private:
    explicit LocalListener(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// A port of the loopback interface that nothing listens on at this moment.
SystemResult<std::uint16_t> free_loopback_port();
// Whether something accepts connections on this port of the loopback interface.
bool loopback_port_accepts(std::uint16_t port);

}  // namespace shellkit::platform
