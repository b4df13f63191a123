#include "shellkit/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace shellkit {
namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // empty when the URL names none
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]" far enough to decide an
// origin. Anything else (no authority, empty host) yields nullopt and matches no pattern.
std::optional<UrlParts> split_origin(std::string_view url) {
    std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts parts{.scheme = lower(url.substr(0, colon))};
    std::string_view rest = url.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            parts.port = std::string(after.substr(1));
        }
    } else if (auto port = authority.rfind(':'); port != std::string_view::npos) {
        host = authority.substr(0, port);
        parts.port = std::string(authority.substr(port + 1));
    }
    if (host.empty()) return std::nullopt;
    parts.host = lower(host);
    return parts;
}

// A pattern "scheme://host:port" where the port may be "*"; a pattern without path, query or
// fragment matches every path, query and fragment.
bool remote_matches(std::string_view pattern, std::string_view url) {
    auto want = split_origin(pattern);
    auto have = split_origin(url);
    if (!want || !have) return false;
    if (want->scheme != have->scheme || want->host != have->host) return false;
    if (want->port == "*") return true;
    return want->port == have->port;
}

bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::ranges::find(patterns, label) != patterns.end();
}

}  // namespace

Result<> check_command(const CommandTable& table, std::string_view command, const Caller& caller) {
    auto refusal = [&] {
        return fail(std::string(command) + " not allowed on window \"" + caller.window_label +
                    "\", webview \"" + caller.webview_label + "\", URL: " + caller.page_url);
    };
    auto entry = table.find(command);
    if (entry == table.end()) return refusal();
    for (const Grant& grant : entry->second) {
        bool origin_ok =
            grant.local ? caller.local
                        : !caller.local && remote_matches(grant.remote_pattern, caller.page_url);
        if (!origin_ok) continue;
        bool window_ok = label_matches(grant.windows, caller.window_label);
        bool webview_ok = label_matches(grant.webviews, caller.webview_label);
        if (window_ok || webview_ok) return {};
    }
    return refusal();
}

}  // namespace shellkit
