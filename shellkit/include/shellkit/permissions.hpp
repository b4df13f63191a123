// The resolved command table: for every command a page may call, the grants that let it
// through. The run-time check decides from the calling window and its page URL, never from
// anything the page says about itself.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/result.hpp"

namespace shellkit {

struct Grant {
    // Empty for pages served from the embedded assets; otherwise a URL pattern such as
    // "http://127.0.0.1:*".
    std::string remote_pattern;
    bool local = false;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

using CommandTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct Caller {
    std::string window_label;
    std::string webview_label;
    std::string page_url;
    // True when the page was served from the embedded assets.
    bool local = false;
};

// Succeeds when one grant of the command matches the caller; otherwise fails with the
// refusal text that the page receives.
Result<> check_command(const CommandTable& table, std::string_view command, const Caller& caller);

}  // namespace shellkit
