/*
 * Checks the GTK backend's translation of menu shortcut notation into GTK accelerator strings,
 * first against a table of expected strings and then, when a display is available, by having GTK
 * parse each result itself. It also checks that unknown modifiers and keys are refused with an
 * error that mentions accelerators. It checks the labels and default shortcuts of predefined menu
 * items. Last, it checks that check_accelerators rejects a menu whose item carries an unusable key
 * and names that item in its error.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "accelerator.hpp"
#include "menu_model.hpp"

namespace shellkit::gtk {
namespace {

// One row of kCases: the notation as a menu item writes it, and the exact GTK accelerator string
// gtk_accelerator must return for it.
struct AcceleratorCase {
    const char* notation;
    const char* expected;
};

// The shortcuts the shell uses, and the shifted-key rule: GTK matches Control+Shift+/ as
// Control+question, so binding <Primary><Shift>slash would never fire.
constexpr AcceleratorCase kCases[] = {
    {"CmdOrCtrl+1", "<Primary>1"},
    {"CmdOrCtrl+,", "<Primary>comma"},
    {"CmdOrCtrl+=", "<Primary>equal"},
    {"CmdOrCtrl+-", "<Primary>minus"},
    {"CmdOrCtrl+Shift+/", "<Primary>question"},
    {"CmdOrCtrl+O", "<Primary>o"},
    {"CmdOrCtrl+Shift+Z", "<Primary><Shift>z"},
    {"CmdOrCtrl+Shift+=", "<Primary>plus"},
    {"CmdOrCtrl++", "<Primary>plus"},
    {"CmdOrCtrl+Plus", "<Primary>plus"},
    {"Ctrl+Alt+F5", "<Primary><Alt>F5"},
    {"Shift+Escape", "<Shift>Escape"},
    {"CommandOrControl+PageDown", "<Primary>Page_Down"},
};

// Shift folds into the key when the shifted character has its own keysym, so Shift+= and a literal
// + both become plus, while Shift+Z keeps <Shift> and a lowercase z.
TEST(Accelerator, TranslatesMenuNotationIntoKeysGtkMatches) {
    for (const auto& [notation, expected] : kCases) {
        SCOPED_TRACE(notation);
        auto translated = gtk_accelerator(notation);
        ASSERT_TRUE(translated) << translated.error().text;
        EXPECT_EQ(*translated, expected);
    }
}

// GTK resolves <Primary> against the display's keymap, so this part needs a display.
TEST(Accelerator, GtkUnderstandsEveryTranslation) {
    // gtk_init_check fails when there is no display, and the test is then skipped instead of
    // failing.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    for (const auto& [notation, expected] : kCases) {
        SCOPED_TRACE(notation);
        guint key = 0;
        GdkModifierType modifiers{};
        // gtk_accelerator_parse leaves key at 0 when it cannot read the string, so a nonzero key
        // shows GTK accepts the translation; every string starting with <Primary> must set the
        // Control mask here, and no other string may.
        gtk_accelerator_parse(expected, &key, &modifiers);
        EXPECT_NE(key, 0u);
        EXPECT_EQ((modifiers & GDK_CONTROL_MASK) != 0,
                  std::string_view(expected).starts_with("<Primary>"));
    }
}

TEST(Accelerator, RefusesWhatItDoesNotKnow) {
    for (const char* notation :
         {"", "CmdOrCtrl+", "Hyper+K", "CmdOrCtrl+Banana", "CmdOrCtrl+F25"}) {
        SCOPED_TRACE(notation);
        auto translated = gtk_accelerator(notation);
        // Refused inputs are an empty string, a plus with no key after it, an unknown modifier, an
        // unknown key name and a function key number the translation does not accept.
        ASSERT_FALSE(translated) << *translated;
        EXPECT_NE(translated.error().text.find("accelerator"), std::string::npos);
    }
}

TEST(MenuModel, PredefinedItemsCarryTheProductNameAndStandardShortcuts) {
    EXPECT_EQ(predefined_label({Predefined::About, {}}, "Quenmar"), "About Quenmar");
    EXPECT_EQ(predefined_label({Predefined::About, AboutMetadata{"Console", "2.0.0"}}, "Quenmar"),
              "About Console");
    EXPECT_EQ(predefined_label({Predefined::Quit, {}}, "Quenmar"), "Quit Quenmar");
    EXPECT_EQ(predefined_label({Predefined::SelectAll, {}}, "Quenmar"), "Select All");
    EXPECT_EQ(predefined_accelerator(Predefined::Redo), "CmdOrCtrl+Shift+Z");
    EXPECT_EQ(predefined_accelerator(Predefined::Minimize), "CmdOrCtrl+M");
    // Maximize has no standard shortcut, so predefined_accelerator returns an empty optional for
    // it.
    EXPECT_FALSE(predefined_accelerator(Predefined::Maximize));

    // Wheel is not a key, so check_accelerators refuses the whole menu, and its error names the
    // item id zoom.
    Menu menu{{Submenu{"View", {MenuItem{"zoom", "Zoom", true, "CmdOrCtrl+Wheel"}}}}};
    auto checked = check_accelerators(menu);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().text.find("zoom"), std::string::npos);
}

}  // namespace
}  // namespace shellkit::gtk
