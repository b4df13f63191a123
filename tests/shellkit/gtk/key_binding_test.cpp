#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "menu_bar.hpp"

namespace shellkit::gtk {
namespace {

struct BindingCase {
    const char* notation;
    const char* expected;
};

// The shortcuts the shell uses, and the shifted-key rule: GTK matches Control+Shift+/ as
// Control+question, so binding <Primary><Shift>slash would never fire.
constexpr BindingCase kCases[] = {
    {"CmdOrCtrl+1", "<Primary>1"},
    {"CmdOrCtrl+,", "<Primary>comma"},
    {"CmdOrCtrl+=", "<Primary>equal"},
    {"CmdOrCtrl+-", "<Primary>minus"},
    {"CmdOrCtrl+Shift+/", "<Primary>question"},
    {"CmdOrCtrl+O", "<Primary>o"},
    {"CmdOrCtrl+Shift+Z", "<Primary><Shift>z"},
    {"CmdOrCtrl+Shift+=", "<Primary>plus"},
    {"CmdOrCtrl++", "<Primary>plus"},
    {"Ctrl+Alt+F5", "<Primary><Alt>F5"},
    {"Shift+Escape", "<Shift>Escape"},
    {"CommandOrControl+PageDown", "<Primary>Page_Down"},
};

// GTK resolves <Primary> against the display's keymap, so this needs a display.
TEST(KeyBinding, GtkUnderstandsEveryBinding) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    for (const auto& [notation, expected] : kCases) {
        SCOPED_TRACE(notation);
        auto parsed = parse_accelerator(notation);
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(gtk_binding(*parsed), expected);
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(expected, &key, &modifiers);
        EXPECT_NE(key, 0u);
        EXPECT_EQ((modifiers & GDK_CONTROL_MASK) != 0,
                  std::string_view(expected).starts_with("<Primary>"));
    }
}

}  // namespace
}  // namespace shellkit::gtk
