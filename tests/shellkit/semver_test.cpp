/*
 * Tests SemVer::parse on semantic version strings. Valid ones split into major, minor, patch,
 * pre-release and build, and to_string gives the input back. Each malformed one fails with an
 * error that quotes the input.
 */
#include <gtest/gtest.h>

#include "shellkit/semver.hpp"

namespace shellkit {
namespace {

TEST(SemVerTest, ParsesValidVersionsAndRejectsTheRest) {
    EXPECT_EQ(SemVer::parse("0.1.0").value(), (SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(SemVer::parse("10.20.30-rc.1+build.5").value(),
              (SemVer{10, 20, 30, "rc.1", "build.5"}));
    // An identifier with a letter may start with 0; only purely numeric identifiers may not, as
    // the "1.0.0-01" row below shows.
    EXPECT_EQ(SemVer::parse("1.0.0-0A.is.legal").value().to_string(), "1.0.0-0A.is.legal");
    // The rejected forms are: wrong part counts, leading zeros in numbers, empty pre-release,
    // build or identifier, surrounding spaces, and a major too large for its integer.
    for (const char* bad :
         {"", "0.1", "0.1.0.0", "01.1.0", "1.02.0", "a.b.c", "1.0.0-", "1.0.0-01", "1.0.0+",
          "1.0.0-a..b", " 1.0.0", "1.0.0 ", "99999999999999999999.0.0"}) {
        auto parsed = SemVer::parse(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().text, std::string("invalid semantic version \"") + bad + "\"");
    }
}

}  // namespace
}  // namespace shellkit
