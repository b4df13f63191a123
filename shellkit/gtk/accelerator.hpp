// Menu accelerator notation ("CmdOrCtrl+Shift+/") translated into GTK's ("<Primary>question").
// Pure string work, so it is tested without a display.
#pragma once

#include <string>
#include <string_view>

#include "shellkit/result.hpp"

namespace shellkit::gtk {

// GTK matches a key pressed with Shift by its shifted key value, so Shift with a digit or
// punctuation key becomes that key's shifted value on a US layout ("Shift+/" is "question",
// "Shift+=" is "plus") and the Shift modifier is dropped; with a letter, Shift stays.
Result<std::string> gtk_accelerator(std::string_view notation);

}  // namespace shellkit::gtk
