/*
 * Splits an absolute URL into scheme, fragment, authority, host, port and the remaining path and
 * query, without decoding or checking the host. Text before the first ':' that is not a valid
 * scheme fails as a relative URL.
 */
#include "shellkit/url.hpp"

#include <array>

#include "shellkit/ascii.hpp"

namespace shellkit {
namespace {

// A letter is a character whose lower and upper forms differ.
bool is_alpha(char c) { return ascii_lower(c) != ascii_upper(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 6> kSpecialSchemes{"http", "https", "ws",
                                                          "wss",  "ftp",   "file"};

}  // namespace

Result<UrlParts> split_url(std::string_view url) {
    // The scheme: an ASCII letter, then letters, digits, "+", "-" or ".", up to the first ":".
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
        return fail("relative URL without a base");
    for (char c : url.substr(0, colon))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return fail("relative URL without a base");

    UrlParts parts;
    parts.scheme = url.substr(0, colon);
    parts.scheme_lower = ascii_lower(parts.scheme);
    // Compared in lowercase, so "HTTPS" counts as special.
    for (std::string_view special : kSpecialSchemes)
        if (parts.scheme_lower == special) parts.special = true;

    std::string_view rest = url.substr(colon + 1);
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    if (rest.starts_with("//")) {
        parts.has_authority = true;
        const std::string_view ends = parts.special ? "/?\\" : "/?";
        std::size_t end = rest.find_first_of(ends, 2);
        parts.authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        std::string_view host = parts.authority;
        // The last '@' ends any user info, so "a@b@h" gives host "h".
        if (std::size_t at = host.rfind('@'); at != std::string_view::npos)
            host = host.substr(at + 1);
        if (host.starts_with('[')) {
            std::size_t close = host.find(']');
            if (close == std::string_view::npos) return fail("an IPv6 host is not closed");
            std::string_view after = host.substr(close + 1);
            if (!after.empty() && after[0] != ':') return fail("text follows an IPv6 host");
            // The host keeps its brackets: "[::1]:80" gives host "[::1]" and port "80", while
            // "[::1]:" gives an empty port.
            if (!after.empty()) parts.port = after.substr(1);
            host = host.substr(0, close + 1);
        } else if (std::size_t separator = host.find(':'); separator != std::string_view::npos) {
            // Everything after the first colon is the port: "h:1:2" yields port "1:2".
            parts.port = host.substr(separator + 1);
            host = host.substr(0, separator);
        }
        parts.host = host;
    }
    parts.path_and_query = rest;
    return parts;
}

}  // namespace shellkit
