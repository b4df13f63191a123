/*
 * Answers page requests from the brotli-compressed assets embedded in the Context. serve_asset
 * maps the path to an asset key, falling back to /index.html, and decompresses the body. For HTML
 * it attaches the Content-Security-Policy from the context. When inline styles are to carry a
 * nonce, one fresh random nonce is added both to the policy's style-src and to every <style> tag,
 * so the two match within that response.
 */
#include "shellkit/assets.hpp"

#include "shellkit/ascii.hpp"

#include <brotli/decode.h>

#include <array>
#include <cctype>
#include <span>

#include "shellkit/platform/system.hpp"

namespace shellkit {
namespace {

// Served for "/" and for any path that has no asset of its own.
constexpr std::string_view kFallbackKey = "/index.html";

bool is_html(std::string_view mime_type) { return mime_type.starts_with("text/html"); }

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each three bytes become four characters. The remainder is padded below: one leftover byte
    // gives two characters and "==", two leftover bytes give three characters and "=".
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    if (std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t n = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += left == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> fresh_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = platform::random_bytes(std::as_writable_bytes(std::span(bytes))); !filled)
        return fail("no randomness for a style nonce: " + filled.error().message());
    // Sixteen bytes give five full groups plus one padded group, a 24-character nonce.
    return base64(bytes);
}

const EmbeddedAsset* find_asset(const Context& context, std::string_view key) {
    for (const auto& asset : context.assets)
        if (asset.key == key) return &asset;
    return nullptr;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

std::string asset_key_for_path(const Context& context, std::string_view path) {
    // Query and fragment never select a document.
    path = path.substr(0, path.find_first_of("?#"));
    std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    if (key == "/") key = std::string(kFallbackKey);
    // An unknown document gets the fallback page: "docs?tab=2" becomes "/docs", then "/index.html"
    // if no such asset exists.
    if (!find_asset(context, key)) key = std::string(kFallbackKey);
    return key;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return fail("cannot create a brotli decoder");
    std::string out;
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    BrotliDecoderResult result;
    // Output is drained in 16 KiB chunks for as long as the decoder asks for more room. Truncated
    // input stops with a needs-more-input result and is reported as corrupt.
    do {
        std::array<std::uint8_t, 16384> buffer;
        std::uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder is released before the result is checked, so the failure path does not keep it.
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("an embedded asset is corrupt");
    return out;
}

std::string policy_with_style_nonce(std::string_view policy, std::string_view nonce) {
    std::string source = " 'nonce-" + std::string(nonce) + "'";
    std::string out;
    bool found = false;
    std::size_t start = 0;
    // Using <= lets a trailing ';' produce a final empty directive, which is copied as it is.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        std::string text(directive);
        std::size_t lead = directive.find_first_not_of(' ');
        if (lead != std::string_view::npos) {
            std::string_view rest = directive.substr(lead);
            std::string_view name = rest.substr(0, rest.find(' '));
            // Every directive named style-src, in any case, gets the nonce right after its last
            // non-space character, so trailing spaces stay after it.
            if (ascii_iequal(name, "style-src")) {
                std::size_t trail = text.find_last_not_of(' ');
                text.insert(trail + 1, source);
                found = true;
            }
        }
        out += text;
        if (end == policy.size()) break;
        out += ';';
        start = end + 1;
    }
    // Without any style-src, one is appended: "default-src 'self'" becomes "default-src 'self';
    // style-src 'nonce-N'".
    if (!found) out += (out.empty() ? "" : "; ") + std::string("style-src") + source;
    return out;
}

std::string html_with_style_nonce(std::string_view html, std::string_view nonce) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t tag = pos;
        // Find the next "<style" that is a whole tag name (followed by '>', space or '/').
        while ((tag = html.find('<', tag)) != std::string_view::npos) {
            std::string_view name = html.substr(tag + 1, 5);
            // A tag at the very end has no following character and is not matched.
            char after = tag + 6 < html.size() ? html[tag + 6] : '\0';
            if (ascii_iequal(name, "style") &&
                (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '/'))
                break;
            ++tag;
        }
        if (tag == std::string_view::npos) break;
        // Text up to and including "<style" is copied and the attribute follows the name, so
        // "<style>" becomes "<style nonce="N">". Closing tags start with "</" and never match.
        out.append(html.substr(pos, tag + 6 - pos));
        out += " nonce=\"" + std::string(nonce) + "\"";
        pos = tag + 6;
    }
    out.append(html.substr(pos));
    return out;
}

Result<AssetResponse> serve_asset(const Context& context, std::string_view path) {
    std::string key = asset_key_for_path(context, path);
    const EmbeddedAsset* asset = find_asset(context, key);
    if (!asset) return fail("no embedded page answers " + std::string(path));
    AssetResponse response;
    response.mime_type = asset->mime_type;
    response.body = SK_TRY(brotli_decompress(asset->compressed));
    if (is_html(asset->mime_type)) {
        std::string policy = context.security.csp;
        // A fresh nonce is drawn for each response, and only when there is a policy to carry it.
        if (context.security.nonce_inline_styles && !policy.empty()) {
            std::string nonce = SK_TRY(fresh_nonce());
            policy = policy_with_style_nonce(policy, nonce);
            response.body = html_with_style_nonce(response.body, nonce);
        }
        // Only HTML responses carry the policy header.
        if (!policy.empty()) response.headers.emplace_back("Content-Security-Policy", policy);
    }
    return response;
}

}  // namespace shellkit
