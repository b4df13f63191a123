/*
 * Decides which context-menu entries are shown. context_entry_offered answers per entry kind, and
 * offered_context_entries walks a list and returns the indices it keeps, keeping a separator only
 * between two shown entries.
 */
#include "shellkit/context_menu.hpp"

namespace shellkit {

bool context_entry_offered(ContextEntry entry, Inspector inspector) {
    switch (entry) {
        case ContextEntry::Edit:
        case ContextEntry::Typing:
        case ContextEntry::Media:
            return true;
        case ContextEntry::Inspect:
            return inspector == Inspector::On;
        case ContextEntry::Navigation:
        case ContextEntry::OpenElsewhere:
        case ContextEntry::Download:
        case ContextEntry::Separator:
        case ContextEntry::Unknown:
            return false;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

std::vector<std::size_t> offered_context_entries(std::span<const ContextEntry> entries,
                                                 Inspector inspector) {
    std::vector<std::size_t> kept;
    bool separator_pending = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == ContextEntry::Separator) {
            // A separator counts only once something is kept, so leading ones drop, and trailing
            // ones drop because nothing follows them. Example: [Edit, Separator, Navigation,
            // Separator, Media] gives [0, 3, 4].
            separator_pending = !kept.empty();
            continue;
        }
        if (!context_entry_offered(entries[i], inspector)) continue;
        if (separator_pending) {
            // The separator closest to the entry stands for the whole run.
            std::size_t separator = i;
            while (entries[separator] != ContextEntry::Separator) --separator;
            kept.push_back(separator);
            separator_pending = false;
        }
        kept.push_back(i);
    }
    return kept;
}

}  // namespace shellkit
