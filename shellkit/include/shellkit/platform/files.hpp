// Files as the system gives them: written whole, appended to, read without blocking, and
// folders watched for changes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/platform/descriptor.hpp"
#include "shellkit/result.hpp"

namespace shellkit::platform {

// Creates or truncates the file and writes all of `content`; an error is the system's text.
Result<> write_file(const std::filesystem::path& path, std::string_view content);

// Writes the whole file under a temporary name beside it, flushes it to disk and renames it into
// place, so that a reader sees either the old file or the new one. The folder must exist.
Result<> write_file_whole(const std::filesystem::path& path, std::string_view content);

// Appends `line` to the file (created when missing, never through a link) in one write, so that
// lines of several writers never interleave.
SystemResult<> append_to_file(const std::filesystem::path& path, std::string_view line);

// Why read_regular_file gave up.
struct ReadFailure {
    enum class Step { Open, Examine, NotRegular, TooLarge, Read };
    Step step;
    std::error_code code;
};

// A regular file of at most `limit` bytes. It is opened without blocking, so that a FIFO, a
// device or a link to one neither stalls nor floods the caller; a file that grows beyond the
// limit while it is read counts as too large.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t limit);

// What happened in a watched folder since it was last asked.
struct FolderChanges {
    // Entries created, written, closed after writing or renamed into the folder.
    std::vector<std::string> names;
    // Some changes were lost, or the folder itself went: whoever waits has to look for itself.
    bool lost = false;
};

class FolderWatch {
  public:
    // Fails where the system cannot watch the folder (none there, no watches left).
    static SystemResult<FolderWatch> open(const std::filesystem::path& folder);
    // Readable while changes are waiting.
    int descriptor() const { return fd_.get(); }
    // The changes waiting now, without blocking.
    FolderChanges take_changes();

  private:
    explicit FolderWatch(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace shellkit::platform
