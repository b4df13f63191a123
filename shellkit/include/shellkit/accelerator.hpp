// Menu accelerator notation: modifiers and a key joined by '+' ("CmdOrCtrl+Shift+/",
// "CmdOrCtrl+=", "Alt+F4"). "CmdOrCtrl" is the platform's primary modifier: Command on macOS,
// Control elsewhere. A backend turns a parsed accelerator into its toolkit's key binding.
#pragma once

#include <string>
#include <string_view>

#include "shellkit/result.hpp"

namespace shellkit {

struct Accelerator {
    bool primary = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    // A lower-case letter; a digit or punctuation character of the US layout ("/", "="); "F1" to
    // "F24"; or a named key ("Return", "Escape", "Page_Up", "plus", ...).
    std::string key;
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

Result<Accelerator> parse_accelerator(std::string_view notation);

}  // namespace shellkit
