/*
 * Turns menu accelerator notation into GTK accelerator strings. split_parts breaks the notation on
 * '+'. Every part before the last must be a modifier, matched case-insensitively, and the last
 * part is the key: a letter, a US digit or punctuation key, a function key or a named key. The
 * modifier flags are gathered first because Shift changes how a punctuation key is named. The
 * output puts the modifiers in one fixed order ahead of the key name, and any unrecognised part
 * fails with the whole notation quoted.
 */
#include "accelerator.hpp"

#include <array>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

namespace shellkit::gtk {
namespace {

// One US key: the character typed, its unshifted GTK key name and the name of the key it gives
// with Shift.
struct PunctuationKey {
    char key;
    std::string_view name;
    std::string_view shifted;
};

// The US layout, which is the one our shortcuts are written for.
constexpr std::array<PunctuationKey, 21> kPunctuation{{
    {'1', "1", "exclam"},
    {'2', "2", "at"},
    {'3', "3", "numbersign"},
    {'4', "4", "dollar"},
    {'5', "5", "percent"},
    {'6', "6", "asciicircum"},
    {'7', "7", "ampersand"},
    {'8', "8", "asterisk"},
    {'9', "9", "parenleft"},
    {'0', "0", "parenright"},
    {',', "comma", "less"},
    {'.', "period", "greater"},
    {'/', "slash", "question"},
    {'=', "equal", "plus"},
    {'-', "minus", "underscore"},
    {';', "semicolon", "colon"},
    {'\'', "apostrophe", "quotedbl"},
    {'[', "bracketleft", "braceleft"},
    {']', "bracketright", "braceright"},
    {'\\', "backslash", "bar"},
    {'`', "grave", "asciitilde"},
}};

// Spelled-out key names, compared against the lowercased key and mapped to GTK key names; "plus",
// "minus" and "comma" let those keys be written as words.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kNamedKeys{{
    {"plus", "plus"},      {"space", "space"},         {"tab", "Tab"},
    {"enter", "Return"},   {"return", "Return"},       {"escape", "Escape"},
    {"esc", "Escape"},     {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"insert", "Insert"},  {"home", "Home"},           {"end", "End"},
    {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},  {"up", "Up"},
    {"down", "Down"},      {"left", "Left"},           {"right", "Right"},
    {"minus", "minus"},    {"comma", "comma"},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "F1" to "F24".
bool is_function_key(std::string_view key) {
    // Only one or two digits after the F are accepted, so "F123" is rejected here, and "F0" and
    // "F25" by the range test.
    if (key.size() < 2 || key.size() > 3 || (key[0] != 'F' && key[0] != 'f')) return false;
    int number = 0;
    for (char c : key.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 24;
}

// Splits on '+', keeping a '+' that is itself the key ("CmdOrCtrl++").
std::vector<std::string_view> split_parts(std::string_view notation) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start < notation.size()) {
        std::size_t end = notation.find('+', start);
        // A '+' at the start of a part is the key itself. For "Ctrl++" the second part begins at
        // the second '+' and the search resumes after it, giving "Ctrl" and "+". A lone trailing
        // '+', as in "Ctrl+", leaves only "Ctrl".
        if (end == start) end = notation.find('+', start + 1);
        if (end == std::string_view::npos) end = notation.size();
        parts.push_back(notation.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

Result<std::string> gtk_accelerator(std::string_view notation) {
    auto unknown = [&](std::string_view why) {
        return fail("the accelerator `" + std::string(notation) + "` " + std::string(why));
    };
    std::vector<std::string_view> parts = split_parts(notation);
    if (parts.empty()) return unknown("names no key");

    bool primary = false, shift = false, alt = false, super = false;
    // The last part is the key, so "CmdOrCtrl+Shift+/" makes "CmdOrCtrl" and "Shift" the
    // modifiers; a repeated modifier only sets its flag again.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string modifier = lower(parts[i]);
        if (modifier == "cmdorctrl" || modifier == "commandorcontrol" || modifier == "ctrl" ||
            modifier == "control")
            primary = true;
        else if (modifier == "shift")
            shift = true;
        else if (modifier == "alt" || modifier == "option")
            alt = true;
        else if (modifier == "super" || modifier == "meta" || modifier == "cmd" ||
                 modifier == "command")
            super = true;
        else
            return unknown("has an unknown modifier `" + std::string(parts[i]) + "`");
    }

    std::string_view key = parts.back();
    std::string key_name;
    // Letters are lowercased and keep Shift: "Ctrl+Shift+A" gives "<Primary><Shift>a".
    if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
        key_name = lower(key);
    } else if (key.size() == 1) {
        for (const auto& punctuation : kPunctuation) {
            if (punctuation.key != key[0]) continue;
            key_name = shift ? punctuation.shifted : punctuation.name;
            // Shift is used up by the shifted name: "CmdOrCtrl+Shift+/" ends as
            // "<Primary>question".
            shift = false;
        }
        // '+' has no entry in the table, so it keeps Shift: "Ctrl+Shift++" gives
        // "<Primary><Shift>plus".
        if (key == "+") key_name = "plus";
        if (key_name.empty()) return unknown("has an unknown key `" + std::string(key) + "`");
    } else if (is_function_key(key)) {
        key_name = "F" + std::string(key.substr(1));
    } else {
        std::string wanted = lower(key);
        for (const auto& [name, gtk_name] : kNamedKeys)
            if (name == wanted) key_name = gtk_name;
        if (key_name.empty()) return unknown("has an unknown key `" + std::string(key) + "`");
    }

    std::string out;
    if (primary) out += "<Primary>";
    if (shift) out += "<Shift>";
    if (alt) out += "<Alt>";
    if (super) out += "<Super>";
    return out + key_name;
}

}  // namespace shellkit::gtk
