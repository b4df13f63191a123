#include "shellkit/permissions.hpp"

#include <algorithm>
#include <cctype>

#include "shellkit/assets.hpp"

namespace shellkit {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoul(std::string(port)) <= 65535;
}

// A pattern "scheme://host[:port]" where the port may be "*"; a pattern without path, query or
// fragment matches every path, query and fragment.
bool remote_matches(std::string_view pattern, std::string_view url) {
    std::string_view wanted_port;
    std::string concrete(pattern);
    // The wildcard is not a port; it is taken off before the pattern's origin is read.
    if (pattern.ends_with(":*")) {
        wanted_port = "*";
        concrete.resize(concrete.size() - 2);
    }
    auto want = url_origin(concrete);
    auto have = url_origin(url);
    if (!want || !have) return false;
    if (want->scheme != have->scheme || want->host != have->host) return false;
    if (wanted_port == "*") return true;
    return want->port == have->port;
}

bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::ranges::find(patterns, label) != patterns.end();
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
    std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlOrigin parts{.scheme = lower(url.substr(0, colon))};
    if (!std::ranges::all_of(parts.scheme, [](unsigned char c) {
            return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }))
        return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
            has_port = true;
        }
    } else if (auto separator = authority.rfind(':'); separator != std::string_view::npos) {
        host = authority.substr(0, separator);
        port = authority.substr(separator + 1);
        has_port = true;
    }
    if (host.empty()) return std::nullopt;
    // "http://host:/" names no port, as a browser reads it.
    if (has_port && !port.empty() && !valid_port(port)) return std::nullopt;
    parts.host = lower(host);
    parts.port = std::string(port);
    return parts;
}

bool is_local_page(std::string_view url) {
    static const auto app = url_origin(kAppOrigin);
    auto origin = url_origin(url);
    return origin && app && origin->scheme == app->scheme && origin->host == app->host &&
           origin->port.empty();
}

bool may_notify(std::string_view page_url, std::string_view own_url) {
    auto page = url_origin(page_url);
    auto own = url_origin(own_url);
    return page && own && *page == *own;
}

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
