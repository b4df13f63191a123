/*
 * Hooks a webview's context-menu signal and sorts each WebKit item into a ContextEntry category by
 * its stock action. It then asks offered_context_entries which positions to keep under the current
 * inspector setting and removes the rest. The setting reaches the handler packed into the signal's
 * user-data pointer, so there is nothing to free. offer_inspector separately switches the engine's
 * developer extras on or off in the shared settings.
 */
#include "page_menu.hpp"

#include <algorithm>
#include <vector>

#include "shellkit/context_menu.hpp"

namespace shellkit::gtk {
namespace {

ContextEntry entry_of(WebKitContextMenuItem* item) {
    // Separators are classified before the stock action is read.
    if (webkit_context_menu_item_is_separator(item)) return ContextEntry::Separator;
    switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return ContextEntry::Edit;
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
        case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
        case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
        case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
        case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
            return ContextEntry::Typing;
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
        case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
            return ContextEntry::Media;
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            return ContextEntry::Navigation;
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
            return ContextEntry::OpenElsewhere;
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            return ContextEntry::Download;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return ContextEntry::Inspect;
        // Any action not listed, including the custom action WebKit gives application-added items,
        // is Unknown and left for the table to decide.
        default:
            return ContextEntry::Unknown;
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
    // Reverses the GINT_TO_POINTER packing done in filter_context_menu.
    auto inspector = static_cast<Inspector>(GPOINTER_TO_INT(data));
    std::vector<WebKitContextMenuItem*> items;
    std::vector<ContextEntry> entries;
    // Items and entries are appended together, so entries[i] always describes items[i].
    for (GList* link = webkit_context_menu_get_items(menu); link; link = link->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(link->data);
        items.push_back(item);
        entries.push_back(entry_of(item));
    }
    // The binary search below needs these indices in ascending order. For example, with five items
    // and kept = {0, 2}, items 1, 3 and 4 are removed.
    std::vector<std::size_t> kept = offered_context_entries(entries, inspector);
    // Removing an item drops the menu's reference to it; the list above is not used again.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!std::ranges::binary_search(kept, i)) webkit_context_menu_remove(menu, items[i]);
    // Handled, so no menu at all, when nothing is left to offer.
    return kept.empty() ? TRUE : FALSE;
}

}  // namespace

void offer_inspector(WebKitSettings* settings, Inspector inspector) {
    // Developer extras are what expose WebKit's Inspect Element item and its inspector; only
    // Inspector::On turns them on.
    webkit_settings_set_enable_developer_extras(settings, inspector == Inspector::On);
}

void filter_context_menu(WebKitWebView* view, Inspector inspector) {
    // The handler stays connected for the life of the view, and every context menu the view opens
    // passes through it.
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu),
                     GINT_TO_POINTER(static_cast<int>(inspector)));
}

}  // namespace shellkit::gtk
