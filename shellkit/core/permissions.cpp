/*
 * Decides whether a page may call a command. url_origin reduces a URL to its lowercased scheme and
 * host plus its port as written. check_command then walks the command's grants: a grant passes
 * when its kind fits the caller and the caller's window or webview label is listed. The kind is
 * either a local app page or a remote URL that matches the grant's pattern.
 */
#include "shellkit/permissions.hpp"

#include <algorithm>
#include <cctype>

#include "shellkit/ascii.hpp"
#include "shellkit/assets.hpp"
#include "shellkit/url.hpp"

namespace shellkit {
namespace {

bool valid_port(std::string_view port) {
    // At most five digits, so stoul cannot overflow before the 65535 check; leading zeros pass,
    // and "00080" reads as 80.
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
    // Labels match only exactly; an empty list matches no label.
    return std::ranges::find(patterns, label) != patterns.end();
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
    auto parts = split_url(url);
    if (!parts || !parts->has_authority || parts->host.empty()) return std::nullopt;
    // "http://host:/" names no port, as a browser reads it.
    std::string_view port = parts->port.value_or("");
    if (!port.empty() && !valid_port(port)) return std::nullopt;
    return UrlOrigin{
        .scheme = parts->scheme_lower, .host = ascii_lower(parts->host), .port = std::string(port)};
}

bool is_local_page(std::string_view url) {
    // Parsed once; when kAppOrigin yields no origin, every page counts as remote.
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
        return fail(std::string(command) + " is refused: no grant lets window \"" +
                    caller.window_label + "\" (webview \"" + caller.webview_label +
                    "\") call it from " + caller.page_url);
    };
    auto entry = table.find(command);
    if (entry == table.end()) return refusal();
    for (const Grant& grant : entry->second) {
        // A local grant serves only local pages and a remote grant only non-local ones, so a
        // remote pattern naming the app origin never admits a local page.
        bool origin_ok =
            grant.local ? caller.local
                        : !caller.local && remote_matches(grant.remote_pattern, caller.page_url);
        if (!origin_ok) continue;
        bool window_ok = label_matches(grant.windows, caller.window_label);
        bool webview_ok = label_matches(grant.webviews, caller.webview_label);
        // Either label suffices, and the first grant that passes both checks ends the search; an
        // unknown command and a command with no passing grant get the same refusal.
        if (window_ok || webview_ok) return {};
    }
    return refusal();
}

}  // namespace shellkit
