// The window-state facility's decisions, apart from the plug-in: the state file's format, the
// rule that places a restored window on a monitor that exists now, and the reading of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/result.hpp"
#include "shellkit/window.hpp"

namespace shellkit::window_state {

// The aspects of a window that are saved and restored, one bit each.
enum Aspect : std::uint32_t {
    kSize = 1,
    kPosition = 2,
    kMaximized = 4,
    kVisible = 8,
    kDecorations = 16,
    kFullscreen = 32,
};
inline constexpr std::uint32_t kAllAspects =
    kSize | kPosition | kMaximized | kVisible | kDecorations | kFullscreen;

// Saved windows by label.
using Saved = std::map<std::string, WindowGeometry, std::less<>>;

// Reads the file's text; an error says what is wrong with it. Entries with values out of range
// make the whole file unreadable, so a damaged file is never half applied.
Result<Saved> parse(std::string_view text);
std::string serialize(const Saved& saved);

// What of a saved geometry applies to a window that now shows `current`: only the aspects in
// the mask, the rest as they are.
WindowGeometry merge(const WindowGeometry& current, const WindowGeometry& saved,
                     std::uint32_t aspects);

// Where a window with this saved geometry goes on the monitors attached now: onto the monitor it
// overlaps most (the primary one, else the first, when it overlaps none), entirely inside that
// monitor's work area, at a size that fits it but never below the minimum inner size. Without
// any monitor the geometry is left as it is.
WindowGeometry place(WindowGeometry saved, const std::vector<Monitor>& monitors,
                     std::optional<LogicalSize> min_inner_size);

// The largest state file that is read; a real one holds a few hundred bytes per window.
inline constexpr std::size_t kMaxStateFileSize = 1024 * 1024;

// The state file's text. It is read only when it is a regular file of at most
// kMaxStateFileSize bytes, opened without blocking; otherwise the error says what is wrong with
// it (the next save replaces it).
Result<std::string> read_state_file(const std::filesystem::path& path);

}  // namespace shellkit::window_state
