#include "console_commands.hpp"

#include <optional>
#include <string>

#include "utility_windows.hpp"

namespace quenmar {
namespace {

using nlohmann::json;

constexpr std::string_view kOpenCommand = "open_utility_window";
constexpr std::string_view kCloseCommand = "close_utility_window";

// Why a value cannot be decoded, named by key and command, as the page receives it.
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view problem) {
    return "invalid argument `" + std::string(key) + "` of command " + std::string(command) + ": " +
           std::string(problem);
}

std::string found_type(const json& value) {
    return std::string("expected a string, found ") + value.type_name();
}

std::expected<std::string, std::string> required_text(const json& args, std::string_view command,
                                                      std::string_view key) {
    auto found = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || found == args.end() || found->is_null())
        return std::unexpected(invalid_argument(command, key, "a string is required"));
    if (!found->is_string())
        return std::unexpected(invalid_argument(command, key, found_type(*found)));
    return found->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& args,
                                                                     std::string_view command,
                                                                     std::string_view key) {
    auto found = args.find(std::string(key));
    if (found == args.end() || found->is_null()) return std::nullopt;
    if (!found->is_string())
        return std::unexpected(invalid_argument(command, key, found_type(*found)));
    return found->get<std::string>();
}

void answer(const shellkit::Reply& reply, const shellkit::Result<>& result) {
    if (result)
        reply(json(nullptr));
    else
        reply(std::unexpected(result.error().text));
}

void open_command(shellkit::App& app, const json& args, const shellkit::Reply& reply) {
    auto utility = required_text(args, kOpenCommand, "utility");
    if (!utility) return reply(std::unexpected(utility.error()));
    auto return_context = optional_text(args, kOpenCommand, "returnContext");
    if (!return_context) return reply(std::unexpected(return_context.error()));
    auto section = optional_text(args, kOpenCommand, "section");
    if (!section) return reply(std::unexpected(section.error()));
    auto topic = optional_text(args, kOpenCommand, "topic");
    if (!topic) return reply(std::unexpected(topic.error()));
    answer(reply, open_utility_window(app, std::move(*utility), std::move(*return_context),
                                      std::move(*section), std::move(*topic)));
}

void close_command(shellkit::App& app, const json& args, const shellkit::Reply& reply) {
    auto utility = required_text(args, kCloseCommand, "utility");
    if (!utility) return reply(std::unexpected(utility.error()));
    answer(reply, close_utility_window(app, std::move(*utility)));
}

}  // namespace

void handle_console_command(shellkit::App& app, const shellkit::Invocation& invocation,
                            shellkit::Reply reply) {
    if (invocation.command == kOpenCommand) return open_command(app, invocation.args, reply);
    if (invocation.command == kCloseCommand) return close_command(app, invocation.args, reply);
    reply(std::unexpected("command " + invocation.command + " not found"));
}

}  // namespace quenmar
