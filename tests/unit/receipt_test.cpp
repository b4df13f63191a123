/*
 * Checks the native window dimensions receipt: its exact text, its refusal of scale factors that
 * cannot divide, and how instrument_native_window keeps the file in step with the console's
 * resizes and scale changes in test mode. Outside test mode it writes nothing and does not
 * measure.
 */
#include <gtest/gtest.h>

#include "instrumentation.hpp"
#include "test_support.hpp"

namespace quenmar {
namespace {

TEST(DimensionReceiptTest, RendersEightLinesWithFixedPrecision) {
    // Logical size is physical divided by scale, printed with three decimals. 2880 / 2.0 gives
    // 1440.000, and the declared minimum is fixed at 800 by 600.
    EXPECT_EQ(
        render_native_window_receipt(2880, 1800, 2.0),
        "{\n"
        "  \"schema\": 1,\n"
        "  \"evidence_boundary\": \"test-root-only native window dimensions; not a visual, zoom, "
        "assistive-technology, or human-comprehension receipt\",\n"
        "  \"declared_minimum_logical\": [800.0, 600.0],\n"
        "  \"observed_physical\": [2880, 1800],\n"
        "  \"observed_logical\": [1440.000, 900.000],\n"
        "  \"scale_factor\": 2.000\n"
        "}\n");
    // 1001 / 1.5 = 667.333 and 601 / 1.5 = 400.667 show rounding to three places.
    EXPECT_NE(render_native_window_receipt(1001, 601, 1.5).find("[667.333, 400.667]"),
              std::string::npos);
}

TEST(DimensionReceiptTest, RefusesMeaninglessScaleFactors) {
    testing::TempDir dir;
    // Zero, negative, subnormal, infinite and NaN scales are refused, and no file is left behind.
    for (double scale : {0.0, -1.0, 1e-320, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(write_native_window_receipt(dir.path() / "r.json", 10, 10, scale)) << scale;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "r.json"));
}

TEST(DimensionReceiptTest, FollowsResizesAndScaleChangesOfTheConsoleOnly) {
    testing::TempDir dir;
    testing::EnvGuard tmpdir("TMPDIR", dir.path().string());
    testing::EnvGuard root("VORLANE_NATIVE_TEST_ROOT",
                           (dir.path() / "vorlane-native-test-r").string());
    auto app = testing::make_app(true);
    auto console = app->create_window({.label = "console",
                                       .content = shellkit::ExternalUrl{"http://127.0.0.1:1/"},
                                       .inner_size = {1440, 900}})
                       .value();
    // Instrumenting writes the receipt at once from the window's current size.
    ASSERT_TRUE(instrument_native_window(*app, console));
    const auto receipt = dir.path() / "vorlane-native-test-r/native-window-dimensions.json";
    EXPECT_NE(testing::read_text(receipt).find("\"observed_physical\": [1440, 900]"),
              std::string::npos);

    auto& window = shellkit::headless::window(console);
    window.resize({1000, 700});
    EXPECT_NE(testing::read_text(receipt).find("\"observed_logical\": [1000.000, 700.000]"),
              std::string::npos);
    // A scale change with its new physical size rewrites the scale line.
    window.change_scale(2.0, {2000, 1400});
    EXPECT_NE(testing::read_text(receipt).find("\"scale_factor\": 2.000"), std::string::npos);
    std::filesystem::remove(receipt);
    // Having just removed the receipt, these events leave it absent.
    window.emit({shellkit::WindowEvent::Kind::Moved});
    window.emit({shellkit::WindowEvent::Kind::Focused});
    EXPECT_FALSE(std::filesystem::exists(receipt))
        << "moving or focusing does not touch the receipt";

    // A failed later write is reported and the next event tries again.
    std::filesystem::create_directory(receipt);
    ::testing::internal::CaptureStderr();
    window.resize({900, 650});
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
        "Quenmar native window receipt failed: "));
    std::filesystem::remove(receipt);
    window.resize({901, 651});
    EXPECT_NE(testing::read_text(receipt).find("[901, 651]"), std::string::npos);
}

TEST(DimensionReceiptTest, OutsideTestModeNothingIsWritten) {
    testing::EnvGuard release("VORLANE_NATIVE_TEST_ROOT", std::nullopt);
    auto app = testing::make_app(false);
    auto console = app->create_window({.label = "console",
                                       .content = shellkit::ExternalUrl{"http://127.0.0.1:1/"}})
                       .value();
    // A measurement would fail with this fault set, so success shows release mode never measures.
    shellkit::headless::runtime(*app).faults.inner_size = true;
    EXPECT_TRUE(instrument_native_window(*app, console)) << "does not even measure";
}

}  // namespace
}  // namespace quenmar
