// The Settings and Help utility windows, and the address of their pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shellkit/app.hpp"

namespace quenmar {

inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kHelpLabel = "help";

// application/x-www-form-urlencoded serialisation of name-value pairs, in order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// An absolute URL with its path replaced and its query replaced as a whole; scheme, user
// information, host, port and fragment stay. Fails for text that is not an absolute URL.
shellkit::Result<std::string> replace_path_and_query(std::string_view url, std::string_view path,
                                                     std::string_view query);

// Opens a utility window on its service page, or brings the open one forward (shown,
// un-minimised, focused) without navigating it. The hints reach only a new window's page.
shellkit::Result<> present_utility_window(shellkit::App& app, std::string_view label,
                                          std::optional<std::string_view> return_context,
                                          std::optional<std::string_view> section,
                                          std::optional<std::string_view> topic);

// A page's request: hints outside their fixed lists are dropped, then the window is presented.
shellkit::Result<> open_utility_window(shellkit::App& app, std::string utility,
                                       std::optional<std::string> return_context,
                                       std::optional<std::string> section,
                                       std::optional<std::string> topic);

// A utility page's Done: the console comes forward, then the utility window goes (posted).
shellkit::Result<> close_utility_window(shellkit::App& app, std::string utility);

}  // namespace quenmar
