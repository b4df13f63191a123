#include "startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "command_line.hpp"
#include "console_commands.hpp"
#include "generated_context.hpp"
#include "instrumentation.hpp"
#include "menu.hpp"
#include "service.hpp"
#include "shell.hpp"
#include "shellkit/plugins.hpp"
#include "single_instance.hpp"

namespace quenmar {
namespace {

using shellkit::Result;

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(kFatalStatus);
}

shellkit::WindowOptions console_window_options(std::uint16_t port) {
    return {
        .label = std::string(kConsoleLabel),
        .content = shellkit::ExternalUrl{"http://127.0.0.1:" + std::to_string(port) + "/"},
        .title = std::string(kDisplayName),
        .inner_size = {1440, 900},
        .min_inner_size = kConsoleMinimumSize,
    };
}

shellkit::WindowOptions startup_error_window_options() {
    return {
        .label = std::string(kStartupErrorLabel),
        .content = shellkit::EmbeddedPage{"startup-error.html"},
        .title = format_message("{} — startup problem", {kDisplayName}),
        .inner_size = {760, 560},
        .min_inner_size = shellkit::LogicalSize{680, 500},
    };
}

Result<std::filesystem::path> create_dir_all(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return shellkit::fail(os_error_text(ec.value()));
    return dir;
}

// Steps 2 to 12 of the startup chain; the first error ends it.
Result<> start_console(shellkit::App& app) {
    auto python = SK_TRY(required_resource(app, kPythonRuntime));
    auto pipeline = SK_TRY(required_resource(app, kPipeline));
    auto ffmpeg = SK_TRY(required_resource(app, kFfmpeg));
    SK_TRY_VOID(required_resource(app, kFfprobe));
    auto terminology = SK_TRY(required_resource(app, kTerminology));

    ServiceLaunch launch{
        .python = python, .pipeline_dir = pipeline, .ffmpeg_dir = ffmpeg.parent_path()};
    launch.data_dir = SK_TRY(create_dir_all(SK_TRY(release_data_dir(app))));
    launch.database = launch.data_dir / "vorlane.db";
    launch.port = SK_TRY(available_loopback_port());
    launch.token = SK_TRY(launch_token());
    auto runtime_dir = SK_TRY(create_dir_all(launch.data_dir / "runtime"));
    launch.ready_file = ready_file_path(runtime_dir, launch.token);
    launch.secret = SK_TRY(console_secret());
    SK_TRY_VOID(start_service(app, launch));
    // Every window of the shell loads from the service; only they carry its secret.
    SK_TRY_VOID(app.set_session_cookie({.host = std::string(kServiceHost),
                                        .name = std::string(kSecretCookie),
                                        .value = launch.secret}));

    auto console = SK_TRY(app.create_window(console_window_options(launch.port)));
    SK_TRY_VOID(instrument_native_window(app, console));
    return build_menu(app, std::move(terminology));
}

// Stops a stored service, reports the error, records it in the data directory and opens the
// startup-problem window.
Result<> take_failure_path(shellkit::App& app, const shellkit::Error& error) {
    if (auto* slot = app.try_state<ServerChild>()) {
        std::optional<ChildProcess> child;
        {
            std::lock_guard lock(slot->mutex);
            child.swap(slot->child);
        }
        if (child) kill_and_reap(*child);
    }
    std::fprintf(stderr, "%s",
                 format_message("{} startup failed: {}\n", {kDisplayName, error.text}).c_str());
    std::fflush(stderr);
    if (auto data_dir = release_data_dir(app)) {
        std::error_code ignored;
        std::filesystem::create_directories(*data_dir, ignored);
        (void)write_whole_file(
            *data_dir / "startup-error.txt",
            format_message("{} startup failed\n\n{}\n", {kDisplayName, error.text}));
    }
    SK_TRY_VOID(app.create_window(startup_error_window_options()));
    return {};
}

}  // namespace

shellkit::Builder make_builder(bool test_mode) {
    shellkit::Builder builder;
    builder.plugin(shellkit::plugins::dialog());
    if (!test_mode) builder.plugin(shellkit::plugins::window_state({.aspects = 63}));
    builder.on_command(handle_console_command);
    builder.on_setup(start_shell);
    // A test run keeps everything in its test root; the web engine's storage stays in memory.
    if (test_mode) builder.web_data(shellkit::WebData::InMemory);
    builder.inspector(inspector_requested());
    return builder;
}

shellkit::Context create_context_on_worker() {
    struct Work {
        std::optional<Result<shellkit::Context>> result;
    } work;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackSize);
    pthread_t thread;
    int error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            pthread_setname_np(pthread_self(), "context-init");
            static_cast<Work*>(data)->result = generated_context();
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attributes);
    if (error != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(error));
    pthread_join(thread, nullptr);
    if (!work.result || !*work.result)
        fatal("the generated application context failed during creation: " +
              (work.result ? work.result->error().text : std::string("no result")));
    return std::move(**work.result);
}

Result<> start_shell(shellkit::App& app) {
    app.manage<ServerChild>();
    app.manage<ZoomLevel>();
    // Before the service and before any window: a shell may already hold the data directory.
    auto claim = claim_data_dir(app);
    if (!claim) return take_failure_path(app, claim.error());
    if (*claim == InstanceClaim::Forwarded) {
        app.exit(0);
        return {};
    }
    if (auto started = start_console(app); !started) return take_failure_path(app, started.error());
    return {};
}

void on_run_event(shellkit::App& app, const shellkit::RunEvent& event) {
    if (event.kind != shellkit::RunEvent::Kind::Exit) return;
    auto* slot = app.try_state<ServerChild>();
    if (!slot) return;
    std::lock_guard lock(slot->mutex);
    if (slot->child) kill_and_reap(*slot->child);
    slot->child.reset();
}

int run_shell() {
    const bool test = test_mode();
    shellkit::Builder builder = make_builder(test);
    shellkit::Context context = create_context_on_worker();
    auto app = builder.build(std::move(context));
    if (!app) fatal("shell failed to start: " + app.error().text);
    return (*app)->run(on_run_event);
}

}  // namespace quenmar
