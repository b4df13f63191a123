// What the shell's subsystems share: the display name, the managed state, the window labels
// and the fixed message templates.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "shellkit/app.hpp"
#include "shellkit/platform/descriptor.hpp"
#include "text.hpp"

namespace quenmar {

inline constexpr std::string_view kDisplayName = "Quenmar";
inline constexpr std::string_view kTestRootVariable = "VORLANE_NATIVE_TEST_ROOT";

inline constexpr std::string_view kConsoleLabel = "console";
inline constexpr std::string_view kStartupErrorLabel = "startup-error";

// The embedded page the console shows when its service has stopped on its own.
inline constexpr std::string_view kConsoleStoppedPage = "console-stopped.html";
// The station's log in the data directory, beside startup-error.txt: the service writes why it
// could not start, the shell when the service stopped or was started again.
inline constexpr std::string_view kStationLogName = "station.log";

// The console window's minimum inner size, which the dimension receipt also declares.
inline constexpr shellkit::LogicalSize kConsoleMinimumSize{800, 600};

// The service child; filled once by a successful launch, emptied by a later startup failure
// or at exit. Dropping it never signals the child.
struct ServerChild {
    std::mutex mutex;
    std::optional<ChildProcess> child;
    // The service ended on its own; Refresh starts it again.
    bool stopped = false;
};

// The content zoom factor shared by all windows.
struct ZoomLevel {
    std::mutex mutex;
    double factor = 1.0;
};

// The value of VORLANE_NATIVE_TEST_ROOT; present (even empty) means test mode.
std::optional<std::string_view> test_root_value();
bool test_mode();

// The operating system's text for an errno value: "No such file or directory (os error 2)".
using shellkit::platform::os_error_text;

// Writes a whole file, replacing an earlier one.
shellkit::Result<> write_whole_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quenmar
