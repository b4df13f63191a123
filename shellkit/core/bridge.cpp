/*
 * Builds the script that gives pages the window.__SHELLKIT__ API, and the messages exchanged with
 * it. page_script joins the bridge code, the global scripts and each plug-in's script, then
 * freezes the API. parse_page_call reads a call sent as an id line followed by a JSON object,
 * within size and depth limits. reply_script and event_script turn results and events into script
 * that hands them to the page's relay. Every value placed into script passes through
 * script_literal.
 */
#include "shellkit/bridge.hpp"

#include <algorithm>
#include <cctype>

#include "bridge_scripts.hpp"
#include "shellkit/app.hpp"

namespace shellkit {
namespace {

using nlohmann::json;

// Ids that are longer than this are refused by valid_id before the body is read.
constexpr std::size_t kMaxIdLength = 64;

// JSON is valid script source. ASCII output with '<' escaped stays inert in any script context,
// and replacing invalid UTF-8 keeps a hostile string from failing the dump.
std::string script_literal(const json& value) {
    std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return out;
}

// "window_state" is reached as __SHELLKIT__.windowState, "file_name" as fileName.
std::string camel_case(std::string_view name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '-' || c == '_') {
            // A separator capitalises the next character only once something has been written, so
            // "_x" gives "x" and "a__b" gives "aB".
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
    std::string methods;
    // For plug-in "fs" with call "read_file", this adds readFile, which invokes "fs.read_file" and
    // passes an empty object when it is given no arguments.
    for (const std::string& call : plugin.calls)
        methods += "  " + script_literal(camel_case(call)) +
                   ": (args) => window.__SHELLKIT__.core.invoke(" +
                   script_literal(plugin.name + "." + call) + ", args === undefined ? {} : args),\n";
    return "Object.defineProperty(window.__SHELLKIT__, " + script_literal(camel_case(plugin.name)) +
           ", { enumerable: true, value: Object.freeze({\n" + methods + "}) });\n";
}

// Each added script runs on its own, so one that throws does not keep the others out.
std::string isolated(std::string_view script) {
    return "try {\n" + std::string(script) +
           "\n} catch (error) { console.error('shellkit page script:', error); }\n";
}

bool valid_id(std::string_view id) {
    // One to 64 characters, each a letter, digit, ':', '-' or '_'.
    return !id.empty() && id.size() <= kMaxIdLength && std::ranges::all_of(id, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '-' || c == '_';
    });
}

// The deepest nesting of arrays and objects, counted without decoding; stops counting once past
// the limit.
std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        // Inside a string, brackets are ignored and a backslash skips the next character, so
        // {"a":"[["} has depth 1.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > kMaxPageMessageDepth) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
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
    // Freezing comes after every script has added its member, so code that runs later cannot
    // replace the API's members or their own properties.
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

std::expected<PageCall, UnreadableCall> parse_page_call(std::string_view message) {
    std::size_t newline = message.find('\n');
    std::string_view id = message.substr(0, std::min(newline, message.size()));
    // Without a newline or with a bad id, the call cannot be matched to an id, so the error
    // carries an empty id.
    if (newline == std::string_view::npos || !valid_id(id))
        return std::unexpected(UnreadableCall{"", "a page message carries no call id"});
    auto unreadable = [&](std::string reason) {
        return std::unexpected(UnreadableCall{std::string(id), std::move(reason)});
    };
    std::string_view body = message.substr(newline + 1);
    // Size and depth are checked on the raw text, so the parser never sees an oversized or deeply
    // nested body.
    if (body.size() > kMaxPageMessageBytes)
        return unreadable("the call is larger than " + std::to_string(kMaxPageMessageBytes) +
                          " bytes");
    if (nesting_depth(body) > kMaxPageMessageDepth)
        return unreadable("the call nests deeper than " + std::to_string(kMaxPageMessageDepth) +
                          " levels");
    // Parsing does not throw; bad JSON yields a discarded value instead.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return unreadable("the call is not a JSON object (a string may hold a lone surrogate)");
    auto cmd = value.find("cmd");
    if (cmd == value.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return unreadable("the call names no command");
    auto args = value.find("args");
    if (args != value.end() && !args->is_null() && !args->is_object())
        return unreadable("the arguments of " + cmd->get<std::string>() + " are not an object");
    return PageCall{std::string(id), cmd->get<std::string>(),
                    args == value.end() || args->is_null() ? json::object() : std::move(*args)};
}

std::string reply_script(std::string_view id, const std::expected<json, std::string>& result) {
    // The reply is dumped to JSON text, and that text then becomes a script string literal, so
    // deliver receives a string, not an object.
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

}  // namespace shellkit
