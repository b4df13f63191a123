/*
 * File access for the platform layer on Linux: a plain write, a write that replaces a file whole,
 * one appended line, a bounded read of a regular file, and an inotify watch on a folder. The two
 * writers report failure as Error text; the appender, the reader and the watch hand back an error
 * code, or a ReadFailure naming the step that failed, for their callers to word.
 */
#include "shellkit/platform/files.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shellkit::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;

}  // namespace

Result<> write_file(const std::filesystem::path& path, std::string_view content) {
    // O_TRUNC empties the file first, so a failure part-way leaves what was written so far; 0666
    // is narrowed by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    // write() may take fewer bytes than asked; the loop continues after the bytes taken and
    // repeats a write interrupted by a signal.
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return {};
}

Result<> write_file_whole(const std::filesystem::path& path, std::string_view text) {
    // mkstemp replaces the six X's with a unique suffix beside the target, so the final rename
    // stays on one file system and readers see either the old text or the new one whole.
    std::string temp = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail("cannot write " + path.string() + ": " + std::strerror(errno));
    // The reason is read from errno before close() and unlink() can overwrite it.
    auto failed = [&](const char* what) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::string("cannot ") + what + " " + path.string() + ": " + reason);
    };
    for (std::size_t done = 0; done < text.size();) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        // A write that takes zero bytes counts as a failure too, so the loop cannot spin forever.
        if (wrote <= 0) return failed("write");
        done += static_cast<std::size_t>(wrote);
    }
    // mkstemp creates the file as 0600; fchmod gives it 0644, and fsync puts the data on disk
    // before the rename makes it visible.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return failed("write");
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return fail("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        std::string reason = std::strerror(errno);
        ::unlink(temp.c_str());
        return fail("cannot replace " + path.string() + ": " + reason);
    }
    // The rename itself reaches the disk with the folder.
    if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

SystemResult<> append_to_file(const std::filesystem::path& path, std::string_view line) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps open()
    // from waiting on a FIFO.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                 0644));
    if (!fd.valid()) return std::unexpected(last_error());
    if (::write(fd.get(), line.data(), line.size()) < 0) return std::unexpected(last_error());
    return {};
}

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t limit) {
    using Step = ReadFailure::Step;
    auto failure = [](Step step, std::error_code code = {}) {
        return std::unexpected(ReadFailure{step, code});
    };
    // O_NONBLOCK keeps open() from waiting for a writer on a FIFO, which is then rejected as not
    // regular.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return failure(Step::Open, last_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failure(Step::Examine, last_error());
    if (!S_ISREG(info.st_mode)) return failure(Step::NotRegular);
    // The size is checked again while reading, because the file can grow after fstat: with a limit
    // of 1 MiB, a file that reaches 1 MiB plus one byte fails as TooLarge.
    if (info.st_size > static_cast<off_t>(limit)) return failure(Step::TooLarge);
    std::string text;
    char buffer[16384];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failure(Step::Read, last_error());
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > limit) return failure(Step::TooLarge);
    }
    return text;
}

SystemResult<FolderWatch> FolderWatch::open(const std::filesystem::path& folder) {
    // Non-blocking, so the read in take_changes() fails with EAGAIN once the queue is empty, and
    // that ends its loop.
    Fd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    if (inotify_add_watch(fd.get(), folder.c_str(), kFolderEvents | IN_ONLYDIR) < 0)
        return std::unexpected(last_error());
    return FolderWatch(std::move(fd));
}

FolderChanges FolderWatch::take_changes() {
    FolderChanges changes;
    alignas(inotify_event) char events[4096];
    ssize_t length;
    while ((length = ::read(fd_.get(), events, sizeof events)) > 0) {
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(length)) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
            // A lost queue, or a removed folder.
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) changes.lost = true;
            if (event->len > 0) changes.names.emplace_back(event->name);
            // Each event is a header followed by len bytes holding the name, padded with NULs; the
            // offset skips both.
            offset += sizeof(inotify_event) + event->len;
        }
    }
    return changes;
}

}  // namespace shellkit::platform
