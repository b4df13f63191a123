/*
 * Checks the accelerator parser shared by all backends, which turns menu notation into an
 * Accelerator made of modifier flags and a key name. It also checks the label and shortcut that
 * each kind of menu entry reports. Parsing and refusal are checked against tables.
 * check_accelerators is checked on a menu whose item uses a key the parser does not know.
 */
#include <gtest/gtest.h>

#include "shellkit/accelerator.hpp"
#include "shellkit/menu.hpp"

namespace shellkit {
namespace {

// CmdOrCtrl, CommandOrControl and Ctrl all set primary. Single letters come back lowercase, + and
// Plus both become plus, and PageDown becomes Page_Down. Here Shift+/ keeps the shift flag and the
// / key, since folding shifted keys is left to the backend.
TEST(Accelerator, ReadsModifiersAndKeys) {
    struct Case {
        const char* notation;
        Accelerator expected;
    } cases[] = {
        {"CmdOrCtrl+1", {.primary = true, .key = "1"}},
        {"CmdOrCtrl+Shift+/", {.primary = true, .shift = true, .key = "/"}},
        {"CmdOrCtrl+O", {.primary = true, .key = "o"}},
        {"CmdOrCtrl++", {.primary = true, .key = "plus"}},
        {"CmdOrCtrl+Plus", {.primary = true, .key = "plus"}},
        {"Ctrl+Alt+F5", {.primary = true, .alt = true, .key = "F5"}},
        {"Shift+Escape", {.shift = true, .key = "Escape"}},
        {"CommandOrControl+PageDown", {.primary = true, .key = "Page_Down"}},
        {"Super+space", {.super = true, .key = "space"}},
    };
    for (const auto& [notation, expected] : cases) {
        SCOPED_TRACE(notation);
        auto parsed = parse_accelerator(notation);
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(*parsed, expected);
    }
}

TEST(Accelerator, RefusesWhatItDoesNotKnow) {
    for (const char* notation :
         {"", "CmdOrCtrl+", "Hyper+K", "CmdOrCtrl+Banana", "CmdOrCtrl+F25", "CmdOrCtrl+é"}) {
        SCOPED_TRACE(notation);
        auto parsed = parse_accelerator(notation);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().text.find("accelerator"), std::string::npos);
    }
    Menu menu{{Submenu{"View", {MenuItem{"zoom", "Zoom", true, "CmdOrCtrl+Wheel"}}}}};
    auto checked = check_accelerators(menu);
    ASSERT_FALSE(checked);
    // The error names the offending entry in the form menu item `zoom`.
    EXPECT_NE(checked.error().text.find("menu item `zoom`"), std::string::npos);
}

TEST(BuiltinItems, CarryTheProductNameAndStandardShortcuts) {
    struct Case {
        MenuEntry entry;
        const char* label;
        std::optional<std::string_view> accelerator;
    } cases[] = {
        {PredefinedItem{Predefined::About, {}}, "About Quenmar", std::nullopt},
        {PredefinedItem{Predefined::About, AboutMetadata{"Console", "2.0.0"}}, "About Console",
         std::nullopt},
        {PredefinedItem{Predefined::Quit, {}}, "Quit Quenmar", "CmdOrCtrl+Q"},
        {PredefinedItem{Predefined::Hide, {}}, "Hide Quenmar", std::nullopt},
        {PredefinedItem{Predefined::SelectAll, {}}, "Select All", "CmdOrCtrl+A"},
        {PredefinedItem{Predefined::Redo, {}}, "Redo", "CmdOrCtrl+Shift+Z"},
        {PredefinedItem{Predefined::Minimize, {}}, "Minimize", "CmdOrCtrl+M"},
        {PredefinedItem{Predefined::Maximize, {}}, "Maximize", std::nullopt},
        {MenuItem{"zoom-in", "Zoom In", true, "CmdOrCtrl+="}, "Zoom In", "CmdOrCtrl+="},
        {Separator{}, "", std::nullopt},
    };
    // entry_label puts the product name into About, Quit and Hide, and About metadata with its own
    // name replaces it. Plain items keep their own label and shortcut, and a separator has an
    // empty label and no shortcut.
    for (const auto& [entry, label, accelerator] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(entry_label(entry, "Quenmar"), label);
        EXPECT_EQ(entry_accelerator(entry), accelerator);
    }
}

}  // namespace
}  // namespace shellkit
