// The macOS implementation of the platform layer, planned and not yet built: these machines
// cannot build for macOS, so every call fails as unsupported and says, beside it, what it maps to
// there (docs/architecture.md has the whole plan). The Linux implementation in platform/linux/ is
// the reference for behaviour; most of its POSIX code (descriptors, poll, flock, the files, the
// sockets apart from the peer check) carries over, with accept4/pipe2/SOCK_CLOEXEC replaced by
// accept/pipe plus fcntl(FD_CLOEXEC, O_NONBLOCK), since macOS has no such flags.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "shellkit/paths.hpp"
#include "shellkit/platform/descriptor.hpp"
#include "shellkit/platform/files.hpp"
#include "shellkit/platform/process.hpp"
#include "shellkit/platform/sockets.hpp"
#include "shellkit/platform/system.hpp"
#include "shellkit/quit_signals.hpp"

namespace shellkit::platform {
namespace {

std::unexpected<std::error_code> unsupported() {
    return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

Error not_yet(std::string_view what) {
    return Error{std::string(what) + " is not yet implemented on macOS"};
}

}  // namespace

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}
void Fd::reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}
// poll(2), as on Linux.
SystemResult<std::vector<bool>> wait_for_input(std::span<const int>, std::chrono::milliseconds) {
    return unsupported();
}

// getpid(2).
ProcessId current_process_id() { return -1; }
// The same wait status macros as on Linux; the signal's name from sys_signame.
std::string ExitStatus::describe() const { return "exit status: " + std::to_string(raw); }
// posix_spawn with POSIX_SPAWN_SETSIGDEF (every signal) and POSIX_SPAWN_SETSIGMASK (empty),
// POSIX_SPAWN_CLOEXEC_DEFAULT, the working folder through posix_spawn_file_actions_addchdir_np.
// macOS has no parent-death signal: the child is started with a kqueue descriptor of its parent
// (EVFILT_PROC, NOTE_EXIT) watched by a small helper, or the service itself watches its parent's
// exit the same way and ends.
Result<ChildProcess> ChildProcess::spawn(const Command&) {
    return std::unexpected(not_yet("starting a child process"));
}
// waitpid(2) with WNOHANG, as on Linux.
Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    return std::unexpected(not_yet("waiting for a child process"));
}
// kill(2) with SIGKILL, as on Linux.
Result<> ChildProcess::kill() { return std::unexpected(not_yet("killing a child process")); }
// waitpid(2), as on Linux.
Result<ExitStatus> ChildProcess::wait() {
    return std::unexpected(not_yet("waiting for a child process"));
}
// A kqueue with one EVFILT_PROC / NOTE_EXIT event for the process: the kqueue descriptor is
// readable once the process has ended, the way a pidfd is.
SystemResult<ExitWatch> ExitWatch::open(ProcessId) { return unsupported(); }
// pthread_attr_setstacksize and pthread_create as on Linux; pthread_setname_np(name) takes only
// the name and names the calling thread, so the worker names itself first.
SystemResult<> run_on_worker_thread(std::string_view, std::size_t, std::function<void()>) {
    return unsupported();
}

// open/write/close, as on Linux.
Result<> write_file(const std::filesystem::path&, std::string_view) {
    return std::unexpected(not_yet("writing a file"));
}
// mkstemp, write, fchmod, fsync (F_FULLFSYNC where the data must reach the disk itself), rename
// over the old file, fsync of the folder.
Result<> write_file_whole(const std::filesystem::path&, std::string_view) {
    return std::unexpected(not_yet("writing a file whole"));
}
// open with O_APPEND | O_NOFOLLOW | O_NONBLOCK and one write, as on Linux.
SystemResult<> append_to_file(const std::filesystem::path&, std::string_view) {
    return unsupported();
}
// open with O_NONBLOCK, fstat, read, as on Linux.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path&,
                                                          std::size_t) {
    return std::unexpected(ReadFailure{ReadFailure::Step::Open,
                                       std::make_error_code(std::errc::function_not_supported)});
}
// A kqueue with EVFILT_VNODE (NOTE_WRITE) on an O_EVTONLY descriptor of the folder: it tells that
// the folder's entries changed, not which, so take_changes() lists the folder's entries whose
// modification time moved since the last call (FSEvents would name them, but runs on a dispatch
// queue or run loop of its own instead of giving a descriptor).
SystemResult<FolderWatch> FolderWatch::open(const std::filesystem::path&) { return unsupported(); }
FolderChanges FolderWatch::take_changes() { return {.lost = true}; }

// open with O_CREAT | O_NOFOLLOW and flock(LOCK_EX | LOCK_NB), as on Linux.
SystemResult<FileLock> FileLock::open(const std::filesystem::path&) { return unsupported(); }
SystemResult<bool> FileLock::try_take() { return unsupported(); }
// sockaddr_un holds 104 bytes on macOS and there is no /proc/self/fd: a longer path is reached
// by binding and connecting relative to the folder (bindat/connectat with a folder descriptor),
// or the socket lives in a short per-user folder named after the data folder's hash.
SystemResult<LocalAddress> LocalAddress::in(const std::filesystem::path&, std::string_view) {
    return unsupported();
}
// socket(AF_UNIX), SO_SNDTIMEO and SO_NOSIGPIPE (macOS has no MSG_NOSIGNAL), connect.
SystemResult<LocalConnection> LocalConnection::connect(const LocalAddress&,
                                                       std::chrono::milliseconds) {
    return unsupported();
}
// getpeereid(2) (or LOCAL_PEERCRED) against geteuid().
bool LocalConnection::peer_is_same_user() const { return false; }
SystemResult<> LocalConnection::send_all(std::string_view) { return unsupported(); }
void LocalConnection::send_now(std::string_view) {}
std::optional<std::string> LocalConnection::receive_now(std::size_t) { return std::string(); }
// socket, fcntl(O_NONBLOCK, FD_CLOEXEC), bind, listen; accept then fcntl on the connection.
SystemResult<LocalListener> LocalListener::listen(const LocalAddress&) { return unsupported(); }
std::optional<LocalConnection> LocalListener::accept() { return std::nullopt; }
// socket(AF_INET) on 127.0.0.1, bind to port 0, getsockname; connect for the check.
SystemResult<std::uint16_t> free_loopback_port() { return unsupported(); }
bool loopback_port_accepts(std::uint16_t) { return false; }

// arc4random_buf, which never fails (or SecRandomCopyBytes).
SystemResult<> random_bytes(std::span<std::byte>) { return unsupported(); }
// open(1) hands a path or address to the application the user chose for it (NSWorkspace's
// openURL: from the Cocoa backend would do the same).
std::string_view system_opener() { return "open"; }

}  // namespace shellkit::platform

namespace shellkit::paths {

// _NSGetExecutablePath, then realpath.
Result<std::filesystem::path> executable() {
    return fail("the executable's path is not yet known on macOS");
}
// ~/Library/Application Support/<identifier> (NSFileManager's application support folder).
Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return fail("the home directory is unknown (HOME is not set)");
    return std::filesystem::path(home) / "Library" / "Application Support" / identifier;
}
// macOS keeps settings beside the data: ~/Library/Application Support/<identifier> too
// (~/Library/Preferences holds property lists only).
Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
    return app_data_dir(identifier);
}
// TMPDIR, else confstr(_CS_DARWIN_USER_TEMP_DIR), else /tmp.
std::filesystem::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

}  // namespace shellkit::paths

namespace shellkit::quit_signals {

// The Linux implementation carries over with pipe + fcntl(O_CLOEXEC, O_NONBLOCK) for pipe2; the
// Cocoa backend also turns the application's terminate request into the same exit path.
void install() {}
bool received() { return false; }
void settle() {}
int descriptor() { return -1; }

}  // namespace shellkit::quit_signals
