#include "single_instance.hpp"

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
namespace platform = shellkit::platform;

constexpr std::string_view kRequest = "forward\n";
constexpr std::string_view kAnswer = "shown\n";
constexpr std::chrono::milliseconds kRetryInterval{50};
// The longest single wait for the holder's answer, so that a request to quit is heard.
constexpr std::chrono::milliseconds kPollSlice{100};
// How long a later start waits to connect or send to a holder that has stopped accepting.
constexpr std::chrono::milliseconds kSocketPatience{500};
// Connections that have not yet sent their whole request and are read as they come.
constexpr int kMostWaiting = 32;

Result<platform::LocalAddress> socket_address(const fs::path& dir) {
    auto address = platform::LocalAddress::in(dir, kInstanceSocketName);
    if (!address)
        return fail(format_message("cannot open the data directory {}: {}",
                                   {display_path(dir), os_error_text(address.error().value())}));
    return std::move(*address);
}

// The lock, or nothing when another process holds it.
Result<std::optional<platform::FileLock>> try_lock(const fs::path& path) {
    auto lock = platform::FileLock::open(path);
    if (!lock)
        return fail(format_message("cannot open the instance lock {}: {}",
                                   {display_path(path), os_error_text(lock.error().value())}));
    auto taken = lock->try_take();
    if (!taken)
        return fail(format_message("cannot take the instance lock {}: {}",
                                   {display_path(path), os_error_text(taken.error().value())}));
    if (!*taken) return std::nullopt;
    return std::move(*lock);
}

// What is left of one later start's request to read; it is read as it comes, so a client that
// sends nothing, or sends slowly, never holds up the loop.
struct PendingRequest {
    platform::LocalConnection connection;
    std::string received;
};

// Reads what has come; true once the request is complete (or the peer is done or wrong).
bool read_available(PendingRequest& request, bool& asked) {
    while (request.received.size() < kRequest.size()) {
        auto arrived = request.connection.receive_now(64);
        if (!arrived) return false;
        if (arrived->empty()) return true;
        request.received += *arrived;
    }
    asked = request.received == kRequest;
    return true;
}

// Brings the console forward and tells the later start so, which then ends in peace.
void answer(shellkit::App& app, PendingRequest& request) {
    bring_console_forward(app);
    request.connection.send_now(kAnswer);
}

// Runs on the main loop whenever the listening socket has connections waiting.
void answer_later_starts(shellkit::App& app) {
    auto* guard = app.try_state<InstanceGuard>();
    if (!guard) return;
    while (auto connection = guard->listener.accept()) {
        if (!connection->peer_is_same_user()) continue;
        auto request = std::make_shared<PendingRequest>();
        request->connection = std::move(*connection);
        bool asked = false;
        if (read_available(*request, asked)) {
            if (asked) answer(app, *request);
            continue;
        }
        // The rest comes later, if at all; a few such connections may wait, more are dropped.
        if (guard->waiting >= kMostWaiting) continue;
        ++guard->waiting;
        const int fd = request->connection.descriptor();
        auto watched = app.watch_readable(fd, [&app, request]() mutable {
            bool asked = false;
            if (!read_available(*request, asked)) return true;
            if (asked) answer(app, *request);
            request->connection.close();
            if (auto* guard = app.try_state<InstanceGuard>()) --guard->waiting;
            return false;
        });
        if (!watched) --guard->waiting;
    }
}

Result<InstanceClaim> become_holder(shellkit::App& app, const fs::path& dir,
                                    platform::FileLock lock) {
    const fs::path socket_path = dir / kInstanceSocketName;
    auto address = SK_TRY(socket_address(dir));
    // Holding the lock makes a socket left by an earlier holder ours to replace.
    std::error_code removed;
    fs::remove(socket_path, removed);
    if (removed)
        return fail(format_message("cannot remove the old instance socket {}: {}",
                                   {display_path(socket_path), os_error_text(removed.value())}));
    auto listener = platform::LocalListener::listen(address);
    if (!listener)
        return fail(
            format_message("cannot listen on the instance socket {}: {}",
                           {display_path(socket_path), os_error_text(listener.error().value())}));
    if (!app.manage<InstanceGuard>())
        return fail(format_message("the data directory {} was already claimed by this shell",
                                   {display_path(dir)}));
    auto& guard = app.state<InstanceGuard>();
    guard.lock = std::move(lock);
    guard.listener = std::move(*listener);
    guard.socket_path = socket_path;
    SK_TRY_VOID(app.watch_readable(guard.listener.descriptor(), [&app] {
        answer_later_starts(app);
        return true;
    }));
    return InstanceClaim::Holder;
}

// Hands the request to the holder and waits until `deadline` for its answer, which it sends
// once its console is in front.
enum class Asked { Answered, Unreachable, Silent };

Asked ask_holder(const fs::path& dir, Clock::time_point deadline) {
    auto address = socket_address(dir);
    if (!address) return Asked::Unreachable;
    // A holder that has stopped accepting keeps a later start waiting at most kSocketPatience.
    auto unanswered = [](std::error_code error) {
        return error == std::errc::resource_unavailable_try_again ? Asked::Silent
                                                                  : Asked::Unreachable;
    };
    auto connection = platform::LocalConnection::connect(*address, kSocketPatience);
    if (!connection) return unanswered(connection.error());
    if (auto sent = connection->send_all(kRequest); !sent) return unanswered(sent.error());
    std::string received;
    while (received.size() < kAnswer.size()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || shellkit::quit_signals::received()) return Asked::Silent;
        const int fd = connection->descriptor();
        auto woke = platform::wait_for_input({&fd, 1}, std::min(left, kPollSlice));
        if (!woke) return Asked::Silent;
        if (!(*woke)[0]) continue;
        auto arrived = connection->receive_now(16);
        if (!arrived) continue;
        // A holder that ends meanwhile lets go of the lock; the next round takes it.
        if (arrived->empty()) return Asked::Unreachable;
        received += *arrived;
    }
    return received == kAnswer ? Asked::Answered : Asked::Silent;
}

}  // namespace

InstanceGuard::~InstanceGuard() {
    listener = {};
    // Removed while the lock is still held, so it never removes a later holder's socket.
    std::error_code ignored;
    if (!socket_path.empty()) fs::remove(socket_path, ignored);
}

Result<InstanceClaim> claim_instance(shellkit::App& app, const fs::path& data_dir,
                                     std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (true) {
        auto lock = SK_TRY(try_lock(data_dir / kInstanceLockName));
        if (lock) return become_holder(app, data_dir, std::move(*lock));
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
