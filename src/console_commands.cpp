#include "console_commands.hpp"

namespace quenmar {

void handle_console_command(shellkit::App&, const shellkit::Invocation& invocation,
                            shellkit::Reply reply) {
    reply(std::unexpected("command " + invocation.command + " not found"));
}

}  // namespace quenmar
