// Supervision of the local console service: the bundle's resources, the data directory, the
// port and launch token, the launch and the readiness wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "shellkit/app.hpp"
#include "shellkit/platform/files.hpp"
#include "shellkit/platform/process.hpp"

namespace quenmar {

namespace fs = std::filesystem;

enum class ResourceKind { File, Directory };

struct BundledResource {
    std::string_view label;
    std::string_view relative_path;
    ResourceKind kind;
};

// The resources the startup chain requires, in the order it resolves them.
inline constexpr BundledResource kPythonRuntime{
    "Python runtime executable", "vendor/python-runtime/bin/python3", ResourceKind::File};
inline constexpr BundledResource kPipeline{"pipeline", "pipeline", ResourceKind::Directory};
inline constexpr BundledResource kFfmpeg{"FFmpeg executable", "vendor/ffmpeg-bin/ffmpeg",
                                         ResourceKind::File};
inline constexpr BundledResource kFfprobe{"FFprobe executable", "vendor/ffmpeg-bin/ffprobe",
                                          ResourceKind::File};
inline constexpr BundledResource kTerminology{"operator terminology", "docs/terminology.md",
                                              ResourceKind::File};

// The absolute path of a bundled resource (not canonicalised), proven to exist as the right kind.
shellkit::Result<fs::path> required_resource(shellkit::App& app, const BundledResource& resource);

// The validated, canonical test root named by the value of VORLANE_NATIVE_TEST_ROOT.
shellkit::Result<fs::path> resolve_test_root(std::string_view value);

// The application data directory in release mode, the test root in test mode; computed afresh
// on every call and not created here.
shellkit::Result<fs::path> release_data_dir(shellkit::App& app);

shellkit::Result<std::uint16_t> available_loopback_port();

// "<pid>-<nanoseconds since the Unix epoch>".
shellkit::Result<std::string> launch_token();

// The console's secret for this launch: 32 bytes from the kernel's random source, as 64 hex
// digits. It is handed to the service in its environment and to the console's web view as a
// cookie, and never written to a file.
shellkit::Result<std::string> console_secret();

// The cookie that carries the secret with every request of the shell's own windows.
inline constexpr std::string_view kSecretCookie = "console_secret";
inline constexpr std::string_view kServiceHost = "127.0.0.1";

// Everything the launch needs, decided by the startup chain.
struct ServiceLaunch {
    fs::path python;
    fs::path pipeline_dir;
    fs::path ffmpeg_dir;
    fs::path data_dir;
    fs::path database;
    std::uint16_t port = 0;
    std::string token;
    fs::path ready_file;
    std::string secret;
};

// The service's search path: the FFmpeg directory, then the entries of the inherited PATH (an
// unset PATH counts as empty).
shellkit::Result<std::string> service_search_path(const fs::path& ffmpeg_dir,
                                                  std::optional<std::string_view> inherited);

shellkit::Result<Command> service_command(const ServiceLaunch& launch,
                                          std::optional<std::string_view> inherited_path);

shellkit::Result<ChildProcess> launch_service(const ServiceLaunch& launch);

inline constexpr std::chrono::milliseconds kReadyPollInterval{250};
inline constexpr std::chrono::seconds kReadyTimeout{20};

// What ended one sleep between two passes of the readiness wait.
enum class ReadyWake { ReadyFileWritten, ChildEnded, QuitRequested, PassOver };

// Lets the readiness wait sleep until the ready file is written into its directory or the child
// ends, instead of always sleeping a whole pass: the token is then accepted as soon as it is
// there. Where the kernel cannot watch (no such directory, no watches left), every sleep lasts
// its whole length, which is still correct, only slower.
class ReadyWatch {
  public:
    ReadyWatch(const fs::path& ready_file, shellkit::platform::ProcessId child);

    // Sleeps at most `longest`; returns early when the ready file has been written (created,
    // renamed into place, written to or closed after writing) or the child has ended.
    ReadyWake sleep_at_most(std::chrono::steady_clock::duration longest);

  private:
    std::string name_;
    std::optional<shellkit::platform::FolderWatch> folder_;
    std::optional<shellkit::platform::ExitWatch> child_;
};

// Passes until the ready file holds exactly the token and the port accepts a connection, the
// child ends, or the time limit passes. Between passes it sleeps at most one poll interval and
// wakes early when the ready file is written or the child ends.
shellkit::Result<> wait_service_ready(ChildProcess& child, std::uint16_t port,
                                      const fs::path& ready_file, std::string_view token,
                                      std::chrono::steady_clock::duration limit);

// How the wait's limit reads in its message: "20 seconds".
std::string describe_limit(std::chrono::steady_clock::duration limit);

// The ready file the service writes its token into, in the data directory's runtime directory.
fs::path ready_file_path(const fs::path& runtime_dir, std::string_view token);

// Launches the service, has the web engine start meanwhile, and waits for the service; on
// success the child is stored in ServerChild and watched for as long as it runs (an unexpected
// end goes to service_stopped), on failure none is left running.
shellkit::Result<> start_service(shellkit::App& app, const ServiceLaunch& launch,
                                 std::chrono::steady_clock::duration limit = kReadyTimeout);

// What a launch gives the console: the service's port, and the terminology document that the
// menu opens.
struct LaunchedService {
    std::uint16_t port = 0;
    fs::path terminology;
};

// The launch chain, the same at startup and at every restart: the bundle's resources, the data
// directory, a new port and launch token, the service and its readiness. The first error ends
// it; no service is left running then.
shellkit::Result<LaunchedService> launch_console_service(shellkit::App& app);

// Adds one line, with the time and the shell as its writer, to the station log in the data
// directory; a failure is ignored (the same line has gone to standard error).
void append_station_log(shellkit::App& app, std::string_view line);

// "http://127.0.0.1:<port>/"
std::string console_url(std::uint16_t port);

// The service ended without the shell asking: its port is retired, the end is reported on
// standard error and in the station log, the utility windows close and the console shows the
// "console stopped" page.
void service_stopped(shellkit::App& app, const ExitStatus& status, std::uint16_t port);

// Whether the service has stopped on its own and not been started again.
bool service_stopped_state(shellkit::App& app);

}  // namespace quenmar
