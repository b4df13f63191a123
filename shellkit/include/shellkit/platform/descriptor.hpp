// What the operating system hands out: descriptors with one owner each, and its errors as codes.
// The platform layer is the only part of shellkit and the shell that includes a system header;
// each platform implements these headers in its own folder (platform/linux, platform/darwin).
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace shellkit::platform {

// A platform call fails with the system's error code, as std::filesystem does; the caller says
// in its own words what it was doing.
template <class T = void>
using SystemResult = std::expected<T, std::error_code>;

// The system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(int error);

// A descriptor of an open file, socket or kernel object, closed when its owner lets it go.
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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

// Sleeps until one of the descriptors has input (or has been hung up, or failed) or `longest` has
// passed; negative descriptors are skipped. Says which ones woke it: none when the time passed
// or a signal came first.
SystemResult<std::vector<bool>> wait_for_input(std::span<const int> descriptors,
                                               std::chrono::milliseconds longest);

}  // namespace shellkit::platform
