// Process entry, assembly of the application, the startup sequence and exit.
#pragma once

#include "shellkit/app.hpp"

namespace quenmar {

// The builder with the shell's plug-ins and handlers; the window-state facility only outside
// test mode.
shellkit::Builder make_builder(bool test_mode);

// Creates the generated context on a named worker thread with an 8 MiB stack and joins it.
// Ends the process with status 101 when the context cannot be created.
shellkit::Context create_context_on_worker();

// The startup hook: state, resources, data directory, service, console window; on the first
// failure the failure path and the startup-problem window.
shellkit::Result<> start_shell(shellkit::App& app);

// Refresh on a console whose service has stopped: the launch chain once more, then the console
// at the new service's address; a failed start shows the startup-problem page in its place.
void restart_console(shellkit::App& app);

// The run-event callback: at the exit event the service is killed and reaped.
void on_run_event(shellkit::App& app, const shellkit::RunEvent& event);

int run_shell();

}  // namespace quenmar
