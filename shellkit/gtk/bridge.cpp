#include "bridge.hpp"

#include <algorithm>
#include <cctype>

#include "bridge_scripts.hpp"

namespace shellkit::gtk {
namespace {

using nlohmann::json;

// JSON is valid script source. ASCII output with '<' escaped stays inert in any script context,
// and replacing invalid UTF-8 keeps a hostile string from failing the dump.
std::string script_literal(const json& value) {
    std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return out;
}

// "window-state" is reached as __SHELLKIT__.windowState, "save_window_state" as saveWindowState.
std::string camel_case(std::string_view name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '-' || c == '_') {
            upper = !out.empty();
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// A plug-in without a script of its own gets a member whose methods call its commands.
std::string default_plugin_script(const Plugin& plugin) {
    std::string prefix = "plugin:" + plugin.name + "|";
    std::string methods;
    for (const std::string& command : plugin.commands) {
        std::string name = command.starts_with(prefix) ? command.substr(prefix.size()) : command;
        methods += "  " + script_literal(camel_case(name)) +
                   ": (args) => window.__SHELLKIT__.core.invoke(" + script_literal(prefix + name) +
                   ", args === undefined ? {} : args),\n";
    }
    return "Object.defineProperty(window.__SHELLKIT__, " + script_literal(camel_case(plugin.name)) +
           ", { enumerable: true, value: Object.freeze({\n" + methods + "}) });\n";
}

// Each added script runs on its own, so one that throws does not keep the others out.
std::string isolated(std::string_view script) {
    return "try {\n" + std::string(script) +
           "\n} catch (error) { console.error('shellkit page script:', error); }\n";
}

}  // namespace

std::string page_script(const Context& context, const std::vector<Plugin>& plugins) {
    std::string script = scripts::bridge;
    for (const std::string& global : context.global_scripts) script += isolated(global);
    for (const Plugin& plugin : plugins) {
        // A facility whose script is compiled into the context is already on the page.
        if (std::ranges::find(context.global_scripts, plugin.script) !=
            context.global_scripts.end())
            continue;
        script += isolated(plugin.script.empty() ? default_plugin_script(plugin) : plugin.script);
    }
    script +=
        "(function () {\n"
        "  const api = window.__SHELLKIT__;\n"
        "  for (const key of Object.keys(api)) Object.freeze(api[key]);\n"
        "  Object.freeze(api);\n"
        "})();\n";
    if (context.security.freeze_prototype) script += "Object.freeze(Object.prototype);\n";
    return script;
}

const char* relay_script() { return scripts::relay; }

Result<PageCall> parse_page_call(std::string_view message) {
    json value = json::parse(message, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return fail("a page message is not an object");
    auto id = value.find("id");
    auto cmd = value.find("cmd");
    if (id == value.end() || !(id->is_string() || id->is_number_integer()))
        return fail("a page message has no id");
    if (cmd == value.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return fail("a page message names no command");
    auto args = value.find("args");
    return PageCall{*id, cmd->get<std::string>(),
                    args == value.end() || args->is_null() ? json::object() : *args};
}

std::string reply_script(const json& id, const std::expected<json, std::string>& result) {
    json reply = result ? json{{"id", id}, {"ok", true}, {"value", *result}}
                        : json{{"id", id}, {"ok", false}, {"error", result.error()}};
    return "window.__shellkitRelay.deliver('shellkit:reply', " +
           script_literal(reply.dump(-1, ' ', false, json::error_handler_t::replace)) + ");";
}

std::string event_script(std::string_view event, const json& payload) {
    json message{{"event", event}, {"payload", payload}};
    return "window.__shellkitRelay.deliver('shellkit:event', " +
           script_literal(message.dump(-1, ' ', false, json::error_handler_t::replace)) + ");";
}

}  // namespace shellkit::gtk
