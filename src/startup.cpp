#include "startup.hpp"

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
#include "shellkit/platform/process.hpp"
#include "shellkit/plugins.hpp"
#include "shellkit/quit_signals.hpp"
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
        .content = shellkit::ExternalUrl{console_url(port)},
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

// Steps 2 to 12 of the startup chain; the first error ends it.
Result<> start_console(shellkit::App& app) {
    LaunchedService service = SK_TRY(launch_console_service(app));
    auto console = SK_TRY(app.create_window(console_window_options(service.port)));
    SK_TRY_VOID(instrument_native_window(app, console));
    return build_menu(app, std::move(service.terminology));
}

// The texts of a failed start: the line on standard error, startup-error.txt, and a line in
// the station log.
void report_start_failure(shellkit::App& app, const shellkit::Error& error) {
    std::fprintf(stderr, "%s",
                 format_message("{} startup failed: {}\n", {kDisplayName, error.text}).c_str());
    std::fflush(stderr);
    if (auto data_dir = release_data_dir(app)) {
        std::error_code ignored;
        std::filesystem::create_directories(*data_dir, ignored);
        (void)write_whole_file(
            *data_dir / "startup-error.txt",
            format_message("{} startup failed\n\n{}\n", {kDisplayName, error.text}));
        append_station_log(app, format_message("startup failed: {}", {error.text}));
    }
}

void stop_stored_service(shellkit::App& app) {
    auto* slot = app.try_state<ServerChild>();
    if (!slot) return;
    std::optional<ChildProcess> child;
    {
        std::lock_guard lock(slot->mutex);
        child.swap(slot->child);
    }
    if (child) kill_and_reap(*child);
}

// Stops a stored service, reports the error, records it in the data directory and opens the
// startup-problem window.
Result<> take_failure_path(shellkit::App& app, const shellkit::Error& error) {
    stop_stored_service(app);
    report_start_failure(app, error);
    SK_TRY_VOID(app.create_window(startup_error_window_options()));
    return {};
}

// A running shell holds the data directory but does not answer: the user hears so, and this
// start ends with status 1 once the message is dismissed.
void say_holder_does_not_answer(shellkit::App& app) {
    const std::string text = format_message(
        "{} is already running but does not answer. Wait a moment and try again, or end the "
        "running {} first.",
        {kDisplayName, kDisplayName});
    std::fprintf(stderr, "%s\n",
                 format_message("{} did not start: another {} holds its data directory and gave "
                                "no answer within {}",
                                {kDisplayName, kDisplayName,
                                 describe_limit(std::chrono::milliseconds(kClaimPatience))})
                     .c_str());
    std::fflush(stderr);
    app.show_message(
        {.title = std::string(kDisplayName), .message = text, .kind = shellkit::MessageKind::Error},
        nullptr, [&app] { app.exit(1); });
}

}  // namespace

shellkit::Builder make_builder(bool test_mode) {
    shellkit::Builder builder;
    builder.plugin(shellkit::plugins::dialog());
    if (!test_mode)
        builder.plugin(
            shellkit::plugins::window_state({.aspects = shellkit::window_state::kAllAspects}));
    builder.on_command(handle_console_command);
    builder.on_setup(start_shell);
    // A test run keeps everything in its test root, the web engine's storage included (kept in
    // memory only, the engine would refuse the console its desktop notifications). A root that
    // cannot be used, which the start reports, leaves the storage in memory.
    if (test_mode) {
        auto root = test_root_value();
        auto resolved = root ? resolve_test_root(*root) : shellkit::fail("no test root");
        if (resolved)
            builder.web_data_dir(*resolved / "webview");
        else
            builder.web_data(shellkit::WebData::InMemory);
    }
    builder.inspector(inspector_requested());
    return builder;
}

shellkit::Context create_context_on_worker() {
    std::optional<Result<shellkit::Context>> result;
    auto ran = shellkit::platform::run_on_worker_thread(
        "context-init", kContextStackSize, [&result] { result = generated_context(); });
    if (!ran)
        fatal("unable to create thread with 8MiB stack: " + os_error_text(ran.error().value()));
    if (!result || !*result)
        fatal("the generated application context failed during creation: " +
              (result ? result->error().text : std::string("no result")));
    return std::move(**result);
}

Result<> start_shell(shellkit::App& app) {
    app.manage<ServerChild>();
    app.manage<ZoomLevel>();
    // Before the service and before any window: a shell may already hold the data directory.
    auto claim = claim_data_dir(app);
    if (!claim && !shellkit::quit_signals::received()) return take_failure_path(app, claim.error());
    if (claim && *claim == InstanceClaim::Forwarded) {
        app.exit(0);
        return {};
    }
    if (claim && *claim == InstanceClaim::Unanswered && !shellkit::quit_signals::received()) {
        say_holder_does_not_answer(app);
        return {};
    }
    if (claim && *claim == InstanceClaim::Holder) {
        auto started = start_console(app);
        if (started) return {};
        if (!shellkit::quit_signals::received()) return take_failure_path(app, started.error());
    }
    // Asked to end while starting: the exit path, with no failure to report.
    stop_stored_service(app);
    app.exit(0);
    return {};
}

void restart_console(shellkit::App& app) {
    append_station_log(app, format_message("starting the local {} service again", {kDisplayName}));
    auto console = app.window(kConsoleLabel);
    auto service = launch_console_service(app);
    if (!service) {
        if (shellkit::quit_signals::received()) return;
        report_start_failure(app, service.error());
        // The startup-problem page takes the console's place; Refresh may try once more.
        if (console)
            (void)console->load(shellkit::EmbeddedPage{"startup-error.html"});
        else
            (void)app.create_window(startup_error_window_options());
        return;
    }
    append_station_log(app, format_message("the local {} service runs again on port {}",
                                           {kDisplayName, std::to_string(service->port)}));
    if (console)
        (void)console->load(shellkit::ExternalUrl{console_url(service->port)});
    else
        (void)app.create_window(console_window_options(service->port));
}

void on_run_event(shellkit::App& app, const shellkit::RunEvent& event) {
    if (event.kind == shellkit::RunEvent::Kind::Exit) stop_stored_service(app);
}

int run_shell() {
    shellkit::quit_signals::install();
    const bool test = test_mode();
    // The context first: a shell whose context fails ends before it touches its test root.
    shellkit::Context context = create_context_on_worker();
    shellkit::Builder builder = make_builder(test);
    auto app = builder.build(std::move(context));
    if (!app) fatal("shell failed to start: " + app.error().text);
    return (*app)->run(on_run_event);
}

}  // namespace quenmar
