// The application menu, the dispatch of its commands and content zoom.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shellkit/app.hpp"

namespace quenmar {

// What the menu handler keeps for the life of the application.
struct MenuCommandState {
    // The operator terminology document among the bundle's resources.
    std::filesystem::path terminology;
    // Test mode only: where each zoom command leaves its receipt.
    std::optional<std::filesystem::path> zoom_receipt;
};

// The fixed menu tree: Quenmar, File, Edit, View, Window, Help.
shellkit::Menu application_menu();

// Builds the menu, installs it application-wide and registers its handler. In test mode the
// zoom receipt goes into the validated test root; an invalid one fails before anything is built.
shellkit::Result<> build_menu(shellkit::App& app, std::filesystem::path terminology);

// Runs one menu command; identifiers it does not know do nothing. Never fails: problems go to
// standard error or are dropped.
void dispatch_menu_command(shellkit::App& app, std::string_view id, const MenuCommandState& state);

// The first of "settings", "help", "console" that has keyboard focus, else "console", else none.
shellkit::WindowHandle focus_target(shellkit::App& app);

// Clicks the console's navigation button for a section, if the page has it.
std::string section_click_script(std::string_view section);

// After the Ingest section is shown: the folder chooser, or the folder field when it is hidden.
inline constexpr std::string_view kAddFootageScript =
    "setTimeout(() => {const choose = document.getElementById('i-choose');if (choose && "
    "getComputedStyle(choose).display !== 'none') choose.click();else "
    "document.getElementById('i-dir')?.focus();}, 60);";

inline constexpr std::string_view kReloadScript = "location.reload();";

inline constexpr std::array<double, 10> kZoomSteps{0.5, 0.67, 0.8, 1.0, 1.25,
                                                   1.5, 1.75, 2.0, 2.5, 3.0};

inline constexpr std::string_view kZoomReceiptName = "native-window-zoom.json";

// The factor a zoom command moves to from the current one; none for other identifiers.
std::optional<double> next_zoom_factor(std::string_view command, double current);

std::string render_zoom_receipt(std::string_view command, double factor);

// Zooms the focus target's page by one step (or back to actual size), stores the factor and, in
// test mode, writes the receipt.
shellkit::Result<> apply_zoom(shellkit::App& app, std::string_view command,
                              const std::optional<std::filesystem::path>& receipt);

}  // namespace quenmar
