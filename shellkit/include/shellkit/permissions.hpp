// The resolved command table: for every command a page may call, the grants that let it
// through. The run-time check decides from the calling window and its page URL, never from
// anything the page says about itself.
#pragma once

#include <map>
#include <optional>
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
    // Who declares the command: empty for the application's own, otherwise the framework part or
    // facility whose manifest it comes from ("window", "dialog", ...). Calls are routed by it.
    std::string part;
};

using CommandTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct Caller {
    std::string window_label;
    std::string webview_label;
    std::string page_url;
    // True when the page was served from the embedded assets.
    bool local = false;
};

// The parts of a URL that decide its origin: scheme and host in lower case, and the port as
// written (empty when the URL names none). Userinfo is skipped; a URL without an authority, with
// an empty host or with a port that is not a number up to 65535 has no origin.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::string port;
    friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// True for a page served from the embedded assets: the application's own scheme and host.
bool is_local_page(std::string_view url);

// Whether a page may show desktop notifications: only a page of the window's own origin (the
// origin of the page the window was opened with), decided from the URL the window shows now.
bool may_notify(std::string_view page_url, std::string_view own_url);

// Succeeds when one grant of the command matches the caller; otherwise fails with the
// refusal text that the page receives.
Result<> check_command(const CommandTable& table, std::string_view command, const Caller& caller);

}  // namespace shellkit
