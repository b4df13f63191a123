/*
 * Reads named arguments of a page command from its JSON object. A missing, null or wrongly typed
 * value becomes an error that names the command and the key. find is the shared lookup, the
 * optional readers return nullopt where the required one fails, and known_options_only rejects
 * keys that are not listed.
 */
#include "shellkit/arguments.hpp"

#include <algorithm>

namespace shellkit {
namespace {

const nlohmann::json* find(const Invocation& call, std::string_view key) {
    if (!call.args.is_object()) return nullptr;
    auto found = call.args.find(key);
    // Arguments that are not an object hold no keys, and a key set to null counts as absent, so
    // "path": null reads like a missing path.
    if (found == call.args.end() || found->is_null()) return nullptr;
    return &*found;
}

}  // namespace

Error argument_error(const Invocation& call, std::string_view key, std::string_view problem) {
    return Error{call.command + ": argument \"" + std::string(key) + "\" " + std::string(problem)};
}

Result<> known_options_only(const Invocation& call, std::initializer_list<std::string_view> known) {
    // Arguments that are not an object have no keys to reject.
    if (!call.args.is_object()) return {};
    for (const auto& item : call.args.items()) {
        if (std::ranges::find(known, std::string_view(item.key())) != known.end()) continue;
        // Only the first unknown key is reported. For command "open" given "x" with options path
        // and mode, the text is: open: there is no option "x"; the options are "path", "mode".
        std::string text = call.command + ": there is no option \"" + item.key() + "\"";
        if (known.size() == 0) return fail(text + "; it takes none");
        text += "; the options are";
        const char* separator = " ";
        for (std::string_view option : known) {
            text += separator;
            text += "\"" + std::string(option) + "\"";
            separator = ", ";
        }
        return fail(text);
    }
    return {};
}

Result<std::string> string_argument(const Invocation& call, std::string_view key) {
    const auto* value = find(call, key);
    if (!value) return std::unexpected(argument_error(call, key, "is missing"));
    // Null never reaches this point, so it is reported as missing rather than as a wrong type.
    if (!value->is_string()) return std::unexpected(argument_error(call, key, "must be a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string_argument(const Invocation& call,
                                                            std::string_view key) {
    const auto* value = find(call, key);
    if (!value) return std::nullopt;
    if (!value->is_string())
        return std::unexpected(argument_error(call, key, "must be a string or null"));
    return value->get<std::string>();
}

Result<std::optional<bool>> optional_bool_argument(const Invocation& call, std::string_view key) {
    const auto* value = find(call, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean())
        return std::unexpected(argument_error(call, key, "must be true, false or null"));
    return value->get<bool>();
}

Result<std::optional<double>> optional_number_argument(const Invocation& call,
                                                       std::string_view key) {
    const auto* value = find(call, key);
    if (!value) return std::nullopt;
    if (!value->is_number())
        return std::unexpected(argument_error(call, key, "must be a number or null"));
    // Any JSON number is accepted and read as a double, integers included.
    return value->get<double>();
}

}  // namespace shellkit
