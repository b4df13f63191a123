/*
 * Builds the application menu from a fixed table of the shell's own commands plus
 * platform-predefined items, and dispatches each chosen item by its identifier to the table
 * entry's action. The actions work on the console and utility windows through app lookups and page
 * scripts; their errors are printed or dropped, never returned. Content zoom steps through
 * kZoomSteps from a factor kept in the app-wide ZoomLevel state under its mutex, and in test mode
 * each zoom writes a JSON receipt whose path build_menu fixes once and hands to the handler inside
 * MenuCommandState.
 */
#include "menu.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "service.hpp"
#include "shell.hpp"
#include "shellkit/platform/system.hpp"
#include "startup.hpp"
#include "utility_windows.hpp"

namespace quenmar {
namespace {

using shellkit::Menu;
using shellkit::MenuItem;
using shellkit::Predefined;
using shellkit::PredefinedItem;
using shellkit::Separator;
using shellkit::Submenu;

// The floating-point distance within which a stored factor counts as one of the steps.
constexpr double kZoomTolerance = 2.220446049250313e-16;

// A predefined item with no custom metadata; only About carries any.
PredefinedItem standard(Predefined kind) { return PredefinedItem{kind, std::nullopt}; }

// The pattern takes the display name first and the error text second.
void report(std::string_view pattern, std::string_view error) {
    std::fprintf(stderr, "%s", format_message(pattern, {kDisplayName, error}).c_str());
    std::fflush(stderr);
}

struct MenuCommand;
using MenuAction = void (*)(shellkit::App&, const MenuCommand&, const MenuCommandState&);

// One of the shell's own menu items: what it shows and what it does. A "{}" in the label is the
// display name.
struct MenuCommand {
    std::string_view id;
    std::string_view label;
    std::string_view accelerator;
    MenuAction run;
    // The console section it shows, for those that show one.
    std::string_view section = {};
};

// Without a console window the command does nothing; the show, focus and script results are
// ignored, and a page without that section's button ignores the click.
void show_section(shellkit::App& app, const MenuCommand& command, const MenuCommandState&) {
    auto console = app.window(kConsoleLabel);
    if (!console) return;
    (void)console->show();
    (void)console->set_focus();
    (void)console->eval(section_click_script(command.section));
}

void add_footage(shellkit::App& app, const MenuCommand& command, const MenuCommandState& state) {
    show_section(app, command, state);
    // The section is shown first, so the script finds the Ingest fields on the page.
    if (auto console = app.window(kConsoleLabel)) (void)console->eval(kAddFootageScript);
}

void zoom(shellkit::App& app, const MenuCommand& command, const MenuCommandState& state) {
    // The command id itself selects the step, so "zoom-in", "zoom-out" and "actual-size" share
    // this one action.
    if (auto zoomed = apply_zoom(app, command.id, state.zoom_receipt); !zoomed)
        report("{} native zoom failed: {}\n", zoomed.error().text);
}

// Opens a utility window with no return context, section or topic.
void present(shellkit::App& app, std::string_view label, std::string_view failure) {
    if (auto shown = present_utility_window(app, label, std::nullopt, std::nullopt, std::nullopt);
        !shown)
        report(failure, shown.error().text);
}

void open_settings(shellkit::App& app, const MenuCommand&, const MenuCommandState&) {
    present(app, kSettingsLabel, "{} Settings failed to open: {}\n");
}

void open_help(shellkit::App& app, const MenuCommand&, const MenuCommandState&) {
    present(app, kHelpLabel, "{} Help failed to open: {}\n");
}

// The terminology path is the only argument given to the platform's opener; whether the opener
// starts is not checked.
void open_terms(shellkit::App& app, const MenuCommand&, const MenuCommandState& state) {
    // The desktop's opener shows the document in the user's default viewer.
    (void)app.spawn_detached(std::string(shellkit::platform::system_opener()),
                             {state.terminology.string()});
}

void refresh(shellkit::App& app, const MenuCommand&, const MenuCommandState&) {
    // A console whose service stopped gets a new service, not a reload of a dead address.
    if (service_stopped_state(app)) return restart_console(app);
    // Otherwise the focused shell window, or else the console, is reloaded in place.
    if (auto target = focus_target(app)) (void)target->eval(kReloadScript);
}

// Each id must be unique, since menu_command returns the first match; the section field is read
// only by show_section and add_footage.
constexpr std::array<MenuCommand, 14> kMenuCommands{{
    {"settings", "Settings\u2026", "CmdOrCtrl+,", open_settings},
    {"nav-ingest-new", "Add Footage\u2026", "CmdOrCtrl+O", add_footage, "ingest"},
    {"export-clipmap", "Export Clip Map\u2026", "", show_section, "handoff"},
    {"nav-ingest", "Ingest", "CmdOrCtrl+1", show_section, "ingest"},
    {"nav-review", "Review", "CmdOrCtrl+2", show_section, "review"},
    {"nav-publish", "Deliver", "CmdOrCtrl+3", show_section, "publish"},
    {"nav-handoff", "Handoff", "CmdOrCtrl+4", show_section, "handoff"},
    {"nav-library", "Library", "CmdOrCtrl+5", show_section, "library"},
    {"zoom-in", "Zoom In", "CmdOrCtrl+=", zoom},
    {"zoom-out", "Zoom Out", "CmdOrCtrl+-", zoom},
    {"actual-size", "Actual Size", "CmdOrCtrl+0", zoom},
    {"help-guide", "{} Help", "CmdOrCtrl+Shift+/", open_help},
    {"help-terms", "Operator Terms", "", open_terms},
    {"refresh-ui", "Refresh {}", "", refresh},
}};

// Linear search of the table; an unknown id gives null, which dispatch treats as nothing to do.
const MenuCommand* menu_command(std::string_view id) {
    auto found = std::ranges::find(kMenuCommands, id, &MenuCommand::id);
    return found == kMenuCommands.end() ? nullptr : &*found;
}

// The menu item of one of the commands above.
MenuItem item(std::string_view id) {
    // The id must be in kMenuCommands: the found pointer is dereferenced without a check.
    const MenuCommand& command = *menu_command(id);
    std::optional<std::string> accelerator;
    // An empty accelerator means the item has no shortcut.
    if (!command.accelerator.empty()) accelerator = std::string(command.accelerator);
    return MenuItem{std::string(id), format_message(command.label, {kDisplayName}), true,
                    std::move(accelerator)};
}

// E.g. 0.67 gives "0.67" and 1.0 gives "1.00".
std::string two_decimals(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

}  // namespace

Menu application_menu() {
    const std::string name(kDisplayName);
    PredefinedItem about{Predefined::About, shellkit::AboutMetadata{name, "0.1.0"}};
    // Every id passed to item() here is one of the table's entries.
    return Menu{{
        Submenu{name,
                {about, Separator{}, item("settings"), Separator{}, standard(Predefined::Hide),
                 standard(Predefined::HideOthers), standard(Predefined::ShowAll), Separator{},
                 standard(Predefined::Quit)}},
        Submenu{"File",
                {item("nav-ingest-new"), Separator{}, item("export-clipmap"), Separator{},
                 standard(Predefined::CloseWindow)}},
        Submenu{"Edit",
                {standard(Predefined::Undo), standard(Predefined::Redo), Separator{},
                 standard(Predefined::Cut), standard(Predefined::Copy), standard(Predefined::Paste),
                 standard(Predefined::SelectAll)}},
        Submenu{"View",
                {item("nav-ingest"), item("nav-review"), item("nav-publish"), item("nav-handoff"),
                 item("nav-library"), Separator{}, item("zoom-in"), item("zoom-out"),
                 item("actual-size")}},
        Submenu{"Window", {standard(Predefined::Minimize), standard(Predefined::Maximize)}},
        Submenu{"Help", {item("help-guide"), item("help-terms"), Separator{}, item("refresh-ui")}},
    }};
}

shellkit::Result<> build_menu(shellkit::App& app, std::filesystem::path terminology) {
    MenuCommandState state{.terminology = std::move(terminology), .zoom_receipt = std::nullopt};
    // The test root is resolved before set_menu, so an invalid one leaves no menu installed.
    if (test_mode()) state.zoom_receipt = SK_TRY(release_data_dir(app)) / kZoomReceiptName;
    // The state is moved into the handler and lives as long as the handler does.
    return app.set_menu(application_menu(),
                        [state = std::move(state)](shellkit::App& app, std::string_view id) {
                            dispatch_menu_command(app, id, state);
                        });
}

void dispatch_menu_command(shellkit::App& app, std::string_view id, const MenuCommandState& state) {
    if (const MenuCommand* command = menu_command(id)) command->run(app, *command, state);
}

shellkit::WindowHandle focus_target(shellkit::App& app) {
    // Settings is checked before Help and both before the console; a failed focus query counts as
    // not focused. The fallback is empty when no console window exists.
    for (std::string_view label : {kSettingsLabel, kHelpLabel, kConsoleLabel})
        if (auto window = app.window(label); window && window->is_focused().value_or(false))
            return window;
    return app.window(kConsoleLabel);
}

std::string section_click_script(std::string_view section) {
    // The section is inserted verbatim into the selector: "review" gives
    // document.querySelector('nav button[data-v="review"]')?.click(); and the optional chaining
    // turns a missing button into a no-op.
    return "document.querySelector('nav button[data-v=\"" + std::string(section) +
           "\"]')?.click();";
}

std::optional<double> next_zoom_factor(std::string_view command, double current) {
    // Actual size ignores the current factor.
    if (command == "actual-size") return 1.0;
    if (command != "zoom-in" && command != "zoom-out") return std::nullopt;
    std::size_t index = kZoomSteps.size();
    // An exact step is looked for first, within kZoomTolerance so rounding in the stored factor
    // does not miss it.
    for (std::size_t i = 0; i < kZoomSteps.size(); ++i)
        if (std::fabs(kZoomSteps[i] - current) < kZoomTolerance) {
            index = i;
            break;
        }
    if (index == kZoomSteps.size()) {
        // Between steps: the nearest one, the lower on a tie.
        index = 0;
        // Nearest step by distance; strict < keeps the earlier, lower step on an exact tie. From
        // 1.1 the nearest is 1.0, 0.1 away against 0.15 for 1.25.
        for (std::size_t i = 1; i < kZoomSteps.size(); ++i)
            if (std::fabs(kZoomSteps[i] - current) < std::fabs(kZoomSteps[index] - current))
                index = i;
    }
    // Moves one index from the matched step and clamps at the ends: from 1.0 zoom-in gives 1.25
    // and zoom-out 0.8; from 3.0 zoom-in stays 3.0 and from 0.5 zoom-out stays 0.5. Off a step the
    // move starts from the nearest, so from 1.1 zoom-out gives 0.8.
    if (command == "zoom-in") return kZoomSteps[std::min(index + 1, kZoomSteps.size() - 1)];
    return kZoomSteps[index == 0 ? 0 : index - 1];
}

std::string render_zoom_receipt(std::string_view command, double factor) {
    // The percent is held to 0..65535 before the cast so it fits uint16_t: 1.25 gives 125 and 0.67
    // gives 67.
    const double percent = std::min(std::round(factor * 100), 65535.0);
    const auto held = static_cast<std::uint16_t>(percent < 0 ? 0 : percent);
    return "{\n"
           "  \"schema\": 1,\n"
           "  \"evidence_boundary\": \"test-root-only native content-zoom command result; proves "
           "the packaged shell applied the requested factor, not visual reflow, "
           "assistive-technology output, or human comprehension\",\n"
           "  \"command\": \"" +
           std::string(command) +
           "\",\n"
           "  \"zoom_factor\": " +
           two_decimals(factor) +
           ",\n"
           "  \"zoom_percent\": " +
           std::to_string(held) +
           "\n"
           "}\n";
}

shellkit::Result<> apply_zoom(shellkit::App& app, std::string_view command,
                              const std::optional<std::filesystem::path>& receipt) {
    // The shared factor is read under the mutex, and the lock is released before set_zoom, so the
    // page call is not made while holding it.
    auto& level = app.state<ZoomLevel>();
    double current = 0;
    {
        std::lock_guard lock(level.mutex);
        current = level.factor;
    }
    auto factor = next_zoom_factor(command, current);
    // An unknown command or no window to zoom is not an error: nothing changes.
    if (!factor) return {};
    auto target = focus_target(app);
    if (!target) return {};
    // The stored factor is updated only after set_zoom succeeds, so a failure leaves the previous
    // step for the next command.
    SK_TRY_VOID(target->set_zoom(*factor));
    {
        std::lock_guard lock(level.mutex);
        level.factor = *factor;
    }
    // A receipt failure is printed, not returned; the zoom itself has already taken effect.
    if (receipt)
        if (auto written = write_whole_file(*receipt, render_zoom_receipt(command, *factor));
            !written)
            report("{} native zoom receipt failed: {}\n", written.error().text);
    return {};
}

}  // namespace quenmar
