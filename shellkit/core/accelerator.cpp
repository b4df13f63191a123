/*
 * Parses a shortcut written as modifiers and a key joined by '+', such as "Ctrl+Shift+F5", into an
 * Accelerator with modifier flags and a canonical key name. split_parts cuts the text into parts.
 * Every part but the last must be a known modifier. The last part is tried, in turn, as a letter,
 * a literal '+', a layout character, a function key and a named key. A failure comes back as a
 * Result error that quotes the whole notation.
 */
#include "shellkit/accelerator.hpp"

#include <array>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "shellkit/ascii.hpp"

namespace shellkit {
namespace {

// The digit and punctuation keys of the US layout, which our shortcuts are written for.
constexpr std::string_view kCharacterKeys = "1234567890,./=-;'[]\\`";

// Maps lower-cased spellings to canonical key names, and several spellings share one name: "enter"
// and "return" both give "Return", and "esc" gives "Escape".
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kNamedKeys{{
    {"plus", "plus"},      {"space", "space"},         {"tab", "Tab"},
    {"enter", "Return"},   {"return", "Return"},       {"escape", "Escape"},
    {"esc", "Escape"},     {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"insert", "Insert"},  {"home", "Home"},           {"end", "End"},
    {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},  {"up", "Up"},
    {"down", "Down"},      {"left", "Left"},           {"right", "Right"},
    {"minus", "minus"},    {"comma", "comma"},
}};

// "F1" to "F24".
bool is_function_key(std::string_view key) {
    // Only an F in either case followed by one or two characters gets past here.
    if (key.size() < 2 || key.size() > 3 || (key[0] != 'F' && key[0] != 'f')) return false;
    int number = 0;
    for (char c : key.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        number = number * 10 + (c - '0');
    }
    // Digits alone are not enough: "F0" and "F25" fail here, fall through to the named keys and
    // are rejected there.
    return number >= 1 && number <= 24;
}

// Splits on '+', keeping a '+' that is itself the key ("CmdOrCtrl++").
std::vector<std::string_view> split_parts(std::string_view notation) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start < notation.size()) {
        std::size_t end = notation.find('+', start);
        // When a part begins with '+', that '+' becomes the part's content and the search for its
        // end resumes after it.
        if (end == start) end = notation.find('+', start + 1);
        if (end == std::string_view::npos) end = notation.size();
        parts.push_back(notation.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view notation) {
    auto unknown = [&](std::string_view why) {
        return fail("the accelerator `" + std::string(notation) + "` " + std::string(why));
    };
    std::vector<std::string_view> parts = split_parts(notation);
    // An empty notation yields no parts and ends here.
    if (parts.empty()) return unknown("names no key");

    Accelerator accelerator;
    // Every part before the last is a modifier, matched case-insensitively; repeating a modifier
    // just sets the same flag again.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string modifier = ascii_lower(parts[i]);
        if (modifier == "cmdorctrl" || modifier == "commandorcontrol" || modifier == "ctrl" ||
            modifier == "control")
            accelerator.primary = true;
        else if (modifier == "shift")
            accelerator.shift = true;
        else if (modifier == "alt" || modifier == "option")
            accelerator.alt = true;
        else if (modifier == "super" || modifier == "meta" || modifier == "cmd" ||
                 modifier == "command")
            accelerator.super = true;
        else
            return unknown("has an unknown modifier `" + std::string(parts[i]) + "`");
    }

    std::string_view key = parts.back();
    // Single letters are stored in lower case, so "Ctrl+S" and "ctrl+s" give the same key "s".
    if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
        accelerator.key = ascii_lower(key);
    } else if (key == "+") {
        accelerator.key = "plus";
    } else if (key.size() == 1 && kCharacterKeys.find(key[0]) != std::string_view::npos) {
        accelerator.key = std::string(key);
    } else if (is_function_key(key)) {
        // The F is normalised to upper case, so "ctrl+f5" stores "F5".
        accelerator.key = "F" + std::string(key.substr(1));
    } else {
        std::string wanted = ascii_lower(key);
        for (const auto& [name, canonical] : kNamedKeys)
            if (name == wanted) accelerator.key = canonical;
        // An empty key after the scan means no name matched. "Ctrl+" also ends here, because its
        // only part, "Ctrl", is taken as the key.
        if (accelerator.key.empty())
            return unknown("has an unknown key `" + std::string(key) + "`");
    }
    return accelerator;
}

}  // namespace shellkit
