/*
 * Checks the context-menu filter. `context_entry_offered` decides per kind of entry whether it is
 * shown, with `Inspect` only when the inspector is on. `offered_context_entries` returns the
 * indices of the entries kept, dropping separators that would lead, trail or follow another
 * separator.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shellkit/context_menu.hpp"

namespace shellkit {
namespace {

using E = ContextEntry;
using Kept = std::vector<std::size_t>;

TEST(ContextMenuTest, OffersWhatAUserOfThePagesNeedsAndTheInspectorOnlyOnRequest) {
    struct Case {
        E entry;
        bool without_inspector;
        bool with_inspector;
    };
    for (auto [entry, off, on] : std::vector<Case>{
             {E::Edit, true, true},
             {E::Typing, true, true},
             {E::Media, true, true},
             {E::Inspect, false, true},
             {E::Navigation, false, false},
             {E::OpenElsewhere, false, false},
             {E::Download, false, false},
             {E::Unknown, false, false},
         }) {
        // The entry kind is printed as its integer value in the trace.
        SCOPED_TRACE(static_cast<int>(entry));
        EXPECT_EQ(context_entry_offered(entry, Inspector::Off), off);
        EXPECT_EQ(context_entry_offered(entry, Inspector::On), on);
    }
}

// Expected results are indices into the input list, not the entries themselves.
TEST(ContextMenuTest, SeparatorsStandOnlyBetweenKeptEntries) {
    struct Case {
        const char* name;
        std::vector<E> entries;
        Inspector inspector;
        Kept kept;
    };
    // Worked case "separators at the ends and in a row": `Download` at index 3 is dropped, which
    // leaves separators 2 and 4 next to each other. Only the later one, 4, is kept, between `Edit`
    // at 1 and `Media` at 5, while the separators at 0 and 6 go, giving {1, 4, 5}.
    const std::vector<Case> cases = {
        // A click on the page's background: navigation only, so no menu at all.
        {"background",
         {E::Navigation, E::Navigation, E::Navigation, E::Navigation},
         Inspector::Off,
         {}},
        {"background, inspecting",
         {E::Navigation, E::Navigation, E::Navigation, E::Separator, E::Inspect},
         Inspector::On,
         {4}},
        // A link: opening and saving go, copying its address stays.
        {"link",
         {E::OpenElsewhere, E::OpenElsewhere, E::Download, E::Edit, E::Separator, E::Inspect},
         Inspector::Off,
         {3}},
        {"editable text",
         {E::Edit, E::Edit, E::Edit, E::Separator, E::Edit, E::Separator, E::Typing, E::Separator,
          E::Inspect},
         Inspector::On,
         {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"separators at the ends and in a row",
         {E::Separator, E::Edit, E::Separator, E::Download, E::Separator, E::Media, E::Separator},
         Inspector::Off,
         {1, 4, 5}},
        {"empty", {}, Inspector::On, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offered_context_entries(c.entries, c.inspector), c.kept);
    }
}

}  // namespace
}  // namespace shellkit
