// The embedded-asset server: answers requests for the application's own origin from the
// compressed documents in the context, under the content-security policy.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shellkit/context.hpp"
#include "shellkit/result.hpp"

namespace shellkit {

// The URI scheme and origin under which embedded pages are served.
inline constexpr std::string_view kAppScheme = "shellkit";
inline constexpr std::string_view kAppOrigin = "shellkit://localhost";

struct AssetResponse {
    int status = 200;
    std::string mime_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Maps an application path ("/startup-error.html", "/", "/unknown") to its asset key; unknown
// paths fall back to "/index.html".
std::string asset_key_for_path(const Context& context, std::string_view path);

// Answers a request for an application path. HTML responses carry the policy; with nonces on,
// each response gets a fresh nonce on its inline style blocks and in the policy's style sources.
Result<AssetResponse> serve_asset(const Context& context, std::string_view path);

// Adds a nonce source to the style-src directive of a policy (or a style-src directive when
// there is none).
std::string policy_with_style_nonce(std::string_view policy, std::string_view nonce);
// Puts nonce="..." on every <style ...> start tag.
std::string html_with_style_nonce(std::string_view html, std::string_view nonce);

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace shellkit
