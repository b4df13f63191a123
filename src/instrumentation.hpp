// Test-mode instrumentation of the console window: the window-dimension receipt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "shellkit/app.hpp"

namespace quenmar {

// The receipt text for a physical inner size at a scale factor.
std::string render_native_window_receipt(std::uint32_t width, std::uint32_t height, double scale);

shellkit::Result<> write_native_window_receipt(const std::filesystem::path& path,
                                               std::uint32_t width, std::uint32_t height,
                                               double scale);

// In test mode writes the first receipt and keeps it current on every resize and scale change.
shellkit::Result<> instrument_native_window(shellkit::App& app,
                                            const shellkit::WindowHandle& window);

}  // namespace quenmar
