// The one URL reader of the framework and the shell: an absolute URL split into its parts as
// written, by the URL Standard's rules for where each part ends. It judges only what those rules
// need (a scheme of a letter and then letters, digits, "+", "-" or ".", a host in brackets
// closed); what a part must hold is for its user to say.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shellkit/result.hpp"

namespace shellkit {

struct UrlParts {
    // As written, and in lower case.
    std::string_view scheme;
    std::string scheme_lower;
    // http, https, ws, wss, ftp and file, whose authority also ends at a backslash.
    bool special = false;
    // "//" followed; the authority is what lies between it and the path.
    bool has_authority = false;
    std::string_view authority;
    // The authority without its userinfo and port ("[...]" kept for an IPv6 address), and the
    // port as written when a colon announces one (it may then be empty).
    std::string_view host;
    std::optional<std::string_view> port;
    // Path and query as written, up to the fragment; the fragment with its "#".
    std::string_view path_and_query;
    std::string_view fragment;
};

// The parts of `url`, which they point into; an error for text that is not an absolute URL.
Result<UrlParts> split_url(std::string_view url);

}  // namespace shellkit
