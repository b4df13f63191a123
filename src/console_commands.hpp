// The commands that the shell's pages may call.
#pragma once

#include "shellkit/app.hpp"

namespace quenmar {

void handle_console_command(shellkit::App& app, const shellkit::Invocation& invocation,
                            shellkit::Reply reply);

}  // namespace quenmar
