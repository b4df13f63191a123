/*
 * Checks that a style nonce is added to every style tag in any letter case but not to look-alike
 * tags, that it is appended to an existing style-src or added as a new directive, and that
 * undecodable brotli data is an error.
 */
#include <gtest/gtest.h>

#include "shellkit/assets.hpp"

namespace shellkit {
namespace {

TEST(AssetsTest, NonceRewritingHandlesEveryStyleTagAndOnlyStyleTags) {
    EXPECT_EQ(html_with_style_nonce("<STYLE>a</STYLE><style media=\"x\">b</style><styles><p>", "N"),
              "<STYLE nonce=\"N\">a</STYLE><style nonce=\"N\" media=\"x\">b</style><styles><p>");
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
