/*
 * Records, in test mode only, the console window's inner size as a JSON receipt in the test root
 * and rewrites it whenever the window is resized or changes scale. The receipt pairs the physical
 * pixel size with the logical size derived by dividing by the scale factor, next to the declared
 * minimum logical size. instrument_native_window writes the first receipt itself, then registers a
 * window event handler that calls the same writer.
 */
#include "instrumentation.hpp"

#include <cmath>
#include <cstdio>

#include "service.hpp"
#include "shell.hpp"

namespace quenmar {
namespace {

constexpr std::string_view kReceiptName = "native-window-dimensions.json";

// Formats with a fixed number of decimals, e.g. fixed(1280, 1) gives "1280.0".
std::string fixed(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return buffer;
}

}  // namespace

// Logical size is physical divided by scale: 2560 by 1600 at 2.0 is recorded as 1280.000 and
// 800.000.
std::string render_native_window_receipt(std::uint32_t width, std::uint32_t height, double scale) {
    return "{\n"
           "  \"schema\": 1,\n"
           "  \"evidence_boundary\": \"test-root-only native window dimensions; not a visual, "
           "zoom, "
           "assistive-technology, or human-comprehension receipt\",\n"
           "  \"declared_minimum_logical\": [" +
           fixed(kConsoleMinimumSize.width, 1) + ", " + fixed(kConsoleMinimumSize.height, 1) +
           "],\n"
           "  \"observed_physical\": [" +
           std::to_string(width) + ", " + std::to_string(height) +
           "],\n"
           "  \"observed_logical\": [" +
           fixed(width / scale, 3) + ", " + fixed(height / scale, 3) +
           "],\n"
           "  \"scale_factor\": " +
           fixed(scale, 3) +
           "\n"
           "}\n";
}

// Zero, subnormal, infinite and NaN factors fail isnormal and negative ones fail the sign test, so
// only a positive factor reaches the file.
shellkit::Result<> write_native_window_receipt(const std::filesystem::path& path,
                                               std::uint32_t width, std::uint32_t height,
                                               double scale) {
    // A factor that is not a positive normal number would give a meaningless logical size.
    if (!std::isnormal(scale) || scale < 0)
        return shellkit::fail("scale factor " + std::to_string(scale) +
                              " is not a positive number");
    return write_whole_file(path, render_native_window_receipt(width, height, scale));
}

shellkit::Result<> instrument_native_window(shellkit::App& app,
                                            const shellkit::WindowHandle& window) {
    // Outside test mode nothing is written and no handler is registered.
    if (!test_mode()) return {};
    const auto receipt = SK_TRY(release_data_dir(app)) / kReceiptName;
    const auto size = SK_TRY(window->inner_size());
    const double scale = SK_TRY(window->scale_factor());
    // If the first receipt cannot be written the error is returned and no handler is registered.
    SK_TRY_VOID(write_native_window_receipt(receipt, size.width, size.height, scale));

    // The handler holds the window weakly: the window owns its handlers.
    std::weak_ptr<shellkit::Window> weak = window;
    window->on_event([weak, receipt](const shellkit::WindowEvent& event) {
        shellkit::Result<> written;
        if (event.kind == shellkit::WindowEvent::Kind::Resized) {
            // A resize event carries no factor, so the window is asked; if it is gone or cannot
            // tell, 1.0 is used.
            double scale = 1.0;
            if (auto self = weak.lock())
                if (auto current = self->scale_factor()) scale = *current;
            written =
                write_native_window_receipt(receipt, event.size.width, event.size.height, scale);
        } else if (event.kind == shellkit::WindowEvent::Kind::ScaleFactorChanged) {
            written = write_native_window_receipt(receipt, event.size.width, event.size.height,
                                                  event.scale_factor);
        } else {
            return;
        }
        // Failures inside the handler cannot be returned, so they go to standard error and the
        // next event writes again.
        if (!written)
            std::fprintf(stderr, "%s",
                         format_message("{} native window receipt failed: {}\n",
                                        {kDisplayName, written.error().text})
                             .c_str());
    });
    return {};
}

}  // namespace quenmar
