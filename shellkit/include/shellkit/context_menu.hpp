// What a webview's context menu may offer. The web engine builds the menu; the backend sorts
// each entry into one of these kinds and keeps only the entries this table allows, so that the
// decision is the same on every backend and can be tested without a display.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "shellkit/app.hpp"

namespace shellkit {

enum class ContextEntry {
    // Cut, copy (text, a link's address, an image), paste, delete, select all.
    Edit,
    // Spelling suggestions and settings, input methods, inserting a character, text style.
    Typing,
    // Play, pause, mute, loop, controls and full screen of a video or audio element.
    Media,
    // Back, forward, stop, reload: the page is the application, not a place in a history.
    Navigation,
    // Opening a link, image, frame or media in a new window.
    OpenElsewhere,
    // Saving a linked file, image or media to disk.
    Download,
    // The web engine's inspector.
    Inspect,
    Separator,
    // Anything the table does not know, including entries of later engine versions.
    Unknown,
};

// Whether an entry of this kind stays in the menu.
bool context_entry_offered(ContextEntry entry, Inspector inspector);

// The positions of the entries that stay, in order: the offered entries, and the separators
// that still stand between two of them (never one at either end, never two in a row).
std::vector<std::size_t> offered_context_entries(std::span<const ContextEntry> entries,
                                                 Inspector inspector);

}  // namespace shellkit
