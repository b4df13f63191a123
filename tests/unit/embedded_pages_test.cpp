// The shell's embedded pages as the asset server gives them out: the placeholder for unknown
// paths and the content-security policy with a fresh style nonce.
#include <gtest/gtest.h>

#include <regex>

#include "shellkit/assets.hpp"
#include "test_support.hpp"

namespace shellkit {
namespace {

TEST(EmbeddedPages, UnknownApplicationPathsFallBackToThePlaceholder) {
    // Test mode is asked for, matching how the shell is built in the other tests.
    auto app = quenmar::testing::make_app(true);
    const auto& context = app->context();
    // The leading slash is optional, and query and fragment are stripped. The root and the empty
    // path map to /index.html, as do unknown files and any path with "..", instead of being
    // resolved.
    struct Case {
        std::string_view path, key;
    } cases[] = {{"/startup-error.html", "/startup-error.html"},
                 {"startup-error.html", "/startup-error.html"},
                 {"/startup-error.html?x=1#y", "/startup-error.html"},
                 {"/", "/index.html"},
                 {"", "/index.html"},
                 {"/missing.css", "/index.html"},
                 {"/../startup-error.html", "/index.html"}};
    for (const auto& c : cases) EXPECT_EQ(asset_key_for_path(context, c.path), c.key) << c.path;

    // An unknown path is still served, with the placeholder page as its body.
    auto placeholder = serve_asset(context, "/nowhere").value();
    EXPECT_NE(placeholder.body.find(
                  "Quenmar shell placeholder \u2014 if you can read this, the server window"),
              std::string::npos);
}

TEST(EmbeddedPages, HtmlCarriesThePolicyWithAFreshNonceOnItsStyleBlock) {
    auto app = quenmar::testing::make_app(true);
    auto first = serve_asset(app->context(), "/startup-error.html").value();
    auto second = serve_asset(app->context(), "/startup-error.html").value();
    EXPECT_EQ(first.mime_type, "text/html");
    ASSERT_EQ(first.headers.size(), 1u);
    EXPECT_EQ(first.headers[0].first, "Content-Security-Policy");
    const std::string& policy = first.headers[0].second;

    std::smatch match;
    // The style block's nonce is 24 characters from the base64 alphabet.
    ASSERT_TRUE(
        std::regex_search(first.body, match, std::regex("<style nonce=\"([A-Za-z0-9+/=]{24})\">")));
    const std::string nonce = match[1];
    // The header is the context's policy with the nonce added to style-src as 'nonce-…'.
    EXPECT_EQ(policy,
              "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline' 'nonce-" +
                  nonce +
                  "'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
                  "frame-ancestors 'none'");
    // A second response of the same page must not reuse the first nonce.
    EXPECT_EQ(second.headers[0].second.find(nonce), std::string::npos) << "one nonce per response";
}

}  // namespace
}  // namespace shellkit
