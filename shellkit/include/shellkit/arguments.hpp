// Reading a command's named arguments. Errors name the argument and the command, and are meant
// to be handed to the page unchanged.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "shellkit/app.hpp"

namespace shellkit {

// A string that must be present and not null.
Result<std::string> string_argument(const Invocation& call, std::string_view key);
// A string, or nothing when the key is missing or null.
Result<std::optional<std::string>> optional_string_argument(const Invocation& call,
                                                            std::string_view key);
// The same for other JSON kinds.
Result<std::optional<bool>> optional_bool_argument(const Invocation& call, std::string_view key);
Result<std::optional<double>> optional_number_argument(const Invocation& call,
                                                       std::string_view key);

// Refuses a call that names an option the command does not have (a misspelt one would otherwise
// be ignored and the call do something else than meant); the error names it and lists `known`.
Result<> known_options_only(const Invocation& call, std::initializer_list<std::string_view> known);

// The text of an argument error, for checks of a command's own.
Error argument_error(const Invocation& call, std::string_view key, std::string_view problem);

}  // namespace shellkit
