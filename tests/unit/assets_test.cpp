/*
 * Tests how embedded assets are served for an app made by the test support. It covers how a
 * request path maps to a stored asset key and the placeholder page returned for anything unknown.
 * It also covers the Content-Security-Policy header with a fresh style nonce on every response,
 * the two nonce-rewriting helpers on their own, and the refusal of corrupt Brotli data.
 */
#include <gtest/gtest.h>

#include <regex>

#include "shellkit/assets.hpp"
#include "test_support.hpp"

namespace shellkit {
namespace {

TEST(AssetsTest, UnknownApplicationPathsFallBackToThePlaceholder) {
    auto app = quenmar::testing::make_app(true);
    const auto& context = app->context();
    struct Case {
        // Query and fragment are dropped and a missing leading slash is added before lookup. An
        // empty path, "/", an unknown file, or a path with .. all resolve to /index.html.
        std::string_view path, key;
    } cases[] = {{"/startup-error.html", "/startup-error.html"},
                 {"startup-error.html", "/startup-error.html"},
                 {"/startup-error.html?x=1#y", "/startup-error.html"},
                 {"/", "/index.html"},
                 {"", "/index.html"},
                 {"/missing.css", "/index.html"},
                 {"/../startup-error.html", "/index.html"}};
    for (const auto& c : cases) EXPECT_EQ(asset_key_for_path(context, c.path), c.key) << c.path;

    // Serving an unknown path still succeeds, with the placeholder page as its body.
    auto placeholder = serve_asset(context, "/nowhere").value();
    EXPECT_NE(placeholder.body.find(
                  "Quenmar shell placeholder \u2014 if you can read this, the server window"),
              std::string::npos);
}

TEST(AssetsTest, HtmlCarriesThePolicyWithAFreshNonceOnItsStyleBlock) {
    auto app = quenmar::testing::make_app(true);
    auto first = serve_asset(app->context(), "/startup-error.html").value();
    auto second = serve_asset(app->context(), "/startup-error.html").value();
    EXPECT_EQ(first.mime_type, "text/html");
    ASSERT_EQ(first.headers.size(), 1u);
    EXPECT_EQ(first.headers[0].first, "Content-Security-Policy");
    const std::string& policy = first.headers[0].second;

    std::smatch match;
    // The nonce is taken from the first style tag: 24 characters of the base64 alphabet.
    ASSERT_TRUE(
        std::regex_search(first.body, match, std::regex("<style nonce=\"([A-Za-z0-9+/=]{24})\">")));
    const std::string nonce = match[1];
    // The same nonce is added to the style-src of the stored policy, which is how the page's style
    // blocks are allowed.
    EXPECT_EQ(policy,
              "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline' 'nonce-" +
                  nonce +
                  "'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
                  "frame-ancestors 'none'");
    // A second serve of the same page must carry a different nonce.
    EXPECT_EQ(second.headers[0].second.find(nonce), std::string::npos) << "one nonce per response";
}

TEST(AssetsTest, NonceRewritingHandlesEveryStyleTagAndOnlyStyleTags) {
    // Tag names match in any letter case, and the nonce goes right after the name, before other
    // attributes. <styles> is another tag and is left as it is.
    EXPECT_EQ(html_with_style_nonce("<STYLE>a</STYLE><style media=\"x\">b</style><styles><p>", "N"),
              "<STYLE nonce=\"N\">a</STYLE><style nonce=\"N\" media=\"x\">b</style><styles><p>");
    // A policy without style-src gets one appended. A policy that has one gets the nonce at the
    // end of its sources, before the separator, keeping the original spacing.
    EXPECT_EQ(policy_with_style_nonce("default-src 'self'", "N"),
              "default-src 'self'; style-src 'nonce-N'");
    EXPECT_EQ(policy_with_style_nonce("style-src 'self' ;img-src data:", "N"),
              "style-src 'self' 'nonce-N' ;img-src data:");
}

TEST(AssetsTest, CorruptCompressedDataIsAnError) {
    const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(brotli_decompress(junk));
}

}  // namespace
}  // namespace shellkit
