/*
 * Routes the commands that the shell's pages send: each command's named arguments are decoded into
 * strings and handed to the utility-window functions, and the outcome is passed with the reply to
 * shellkit::settle. Any name other than the two known commands gets an error reply.
 */
#include "console_commands.hpp"

#include <optional>
#include <string>

#include "shellkit/arguments.hpp"
#include "utility_windows.hpp"

namespace quenmar {
namespace {

constexpr std::string_view kOpenCommand = "open_utility_window";
constexpr std::string_view kCloseCommand = "close_utility_window";

// Arguments are decoded in order; the first that cannot be stops the command before it runs.
shellkit::Result<> open_command(shellkit::App& app, const shellkit::Invocation& call) {
    // "utility" is required; the three others may be absent, and an absent one is passed on as an
    // empty optional.
    auto utility = SK_TRY(shellkit::string_argument(call, "utility"));
    auto return_context = SK_TRY(shellkit::optional_string_argument(call, "returnContext"));
    auto section = SK_TRY(shellkit::optional_string_argument(call, "section"));
    auto topic = SK_TRY(shellkit::optional_string_argument(call, "topic"));
    return open_utility_window(app, std::move(utility), std::move(return_context),
                               std::move(section), std::move(topic));
}

shellkit::Result<> close_command(shellkit::App& app, const shellkit::Invocation& call) {
    auto utility = SK_TRY(shellkit::string_argument(call, "utility"));
    return close_utility_window(app, std::move(utility));
}

}  // namespace

void handle_console_command(shellkit::App& app, const shellkit::Invocation& invocation,
                            shellkit::Reply reply) {
    if (invocation.command == kOpenCommand)
        return shellkit::settle(reply, open_command(app, invocation));
    if (invocation.command == kCloseCommand)
        return shellkit::settle(reply, close_command(app, invocation));
    // The unknown name is echoed into the error text, e.g. "command foo not found".
    reply(std::unexpected("command " + invocation.command + " not found"));
}

}  // namespace quenmar
