/*
 * Opens, focuses and closes the Settings and Help windows, whose pages come from the console's own
 * service. A request's hints are filtered against fixed lists, its label is matched to a
 * UtilityKind, and a new window's address is built from the console's current URL with the kind's
 * path and a form-encoded query. An open window is only brought forward with its page kept, and
 * Done focuses the console before destroying the utility window.
 */
#include "utility_windows.hpp"

#include "shellkit/assets.hpp"

#include <algorithm>
#include <array>

#include "shell.hpp"
#include "shellkit/url.hpp"

namespace quenmar {
namespace {

using shellkit::fail;
using shellkit::Result;

// The fixed look of one utility window; label is both the lookup key and the window's label, and
// title has one placeholder for the display name.
struct UtilityKind {
    std::string_view label;
    std::string_view title;
    std::string_view path;
    shellkit::LogicalSize inner_size;
    shellkit::LogicalSize min_inner_size;
    shellkit::Minimizable minimizable;
    shellkit::Maximizable maximizable;
};

constexpr std::array<UtilityKind, 2> kKinds{{
    {kSettingsLabel,
     "{} Settings",
     "/setup",
     {980, 760},
     {720, 540},
     shellkit::Minimizable::No,
     shellkit::Maximizable::No},
    {kHelpLabel,
     "{} Help",
     "/help",
     {1040, 780},
     {760, 560},
     shellkit::Minimizable::Yes,
     shellkit::Maximizable::Yes},
}};

constexpr std::array<std::string_view, 5> kReturnContexts{"ingest", "review", "deliver", "handoff",
                                                          "library"};
constexpr std::array<std::string_view, 4> kSections{"identity", "recovery", "storage", "machine"};
constexpr std::array<std::string_view, 9> kTopics{
    "start",    "keys",          "review",        "library",        "privacy",
    "recovery", "compatibility", "data-recovery", "deliver-handoff"};

// The pointer refers into the constant table, so it stays valid for the whole run; nullptr means
// the label names no utility window.
const UtilityKind* utility_kind(std::string_view label) {
    auto found = std::ranges::find(kKinds, label, &UtilityKind::label);
    return found == kKinds.end() ? nullptr : &*found;
}

// A hint outside its list is dropped silently rather than failing the request, so a topic of "foo"
// still opens Help, just without a topic.
template <std::size_t N>
std::optional<std::string> allowed(std::optional<std::string> hint,
                                   const std::array<std::string_view, N>& accepted) {
    if (hint && std::ranges::find(accepted, *hint) != accepted.end()) return hint;
    return std::nullopt;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

Result<std::string> page_address(shellkit::Window& console, const UtilityKind& kind,
                                 std::optional<std::string_view> return_context,
                                 std::optional<std::string_view> section,
                                 std::optional<std::string_view> topic) {
    // The origin comes from the console's current address, so utility pages follow the service to
    // whatever port it runs on, a restarted one included.
    const std::string current = SK_TRY(console.url());
    // The console shows one of the shell's own pages: its service has stopped or never started.
    if (current.starts_with(shellkit::kAppOrigin))
        return fail("the console has no service behind it; Refresh starts it again");
    // mode=window always comes first and the hints follow in this order when present; return
    // context "review" and topic "keys" give mode=window&from=review&topic=keys.
    std::vector<std::pair<std::string, std::string>> pairs{{"mode", "window"}};
    if (return_context) pairs.emplace_back("from", *return_context);
    if (section) pairs.emplace_back("section", *section);
    if (topic) pairs.emplace_back("topic", *topic);
    auto address = replace_path_and_query(current, kind.path, form_urlencode(pairs));
    if (!address)
        return fail("the main window's address `" + current +
                    "` is not a valid URL: " + address.error().text);
    return address;
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Letters, digits and * - . _ pass through, a space becomes +, and every other byte becomes
    // %XX in upper-case hex, each byte of a multi-byte character separately; "/" (0x2F) becomes
    // %2F.
    auto encode = [](std::string_view text, std::string& out) {
        for (unsigned char c : text) {
            if (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Pairs are joined with & in their given order; an empty list gives an empty string.
        if (!out.empty()) out += '&';
        encode(name, out);
        out += '=';
        encode(value, out);
    }
    return out;
}

Result<std::string> replace_path_and_query(std::string_view url, std::string_view path,
                                           std::string_view query) {
    auto parts = SK_TRY(shellkit::split_url(url));
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return fail("the address holds a space or control character");
    std::string out = std::string(parts.scheme) + ":";
    if (parts.has_authority) {
        if (parts.special && parts.scheme_lower != "file" && parts.host.empty())
            return fail("empty host");
        out += "//";
        out += parts.authority;
        out += path;
    } else {
        // A URL without an authority has an opaque path, which a new path cannot replace.
        if (parts.special) return fail("a special URL needs an authority");
        // The path argument is ignored here: the old path up to its first ? stays and only the
        // query is replaced.
        out += parts.path_and_query.substr(0, parts.path_and_query.find('?'));
    }
    out += '?';
    out += query;
    out += parts.fragment;
    return out;
}

Result<> present_utility_window(shellkit::App& app, std::string_view label,
                                std::optional<std::string_view> return_context,
                                std::optional<std::string_view> section,
                                std::optional<std::string_view> topic) {
    const UtilityKind* kind = utility_kind(label);
    if (!kind) return fail("Unknown Vorlane utility window.");
    // The window is shown, then restored, then focused; the first step that fails ends the call.
    if (auto open = app.window(label)) {
        // An open window keeps its page: it is only brought forward.
        SK_TRY_VOID(open->show());
        SK_TRY_VOID(open->unminimize());
        return open->set_focus();
    }
    // A new window needs the console, since its address is derived from the console's URL.
    auto console = app.window(kConsoleLabel);
    if (!console) return fail(format_message("{}'s main window is unavailable", {kDisplayName}));
    std::string address = SK_TRY(page_address(*console, *kind, return_context, section, topic));
    auto window = SK_TRY(app.create_window({
        .label = std::string(label),
        .content = shellkit::ExternalUrl{std::move(address)},
        .title = format_message(kind->title, {kDisplayName}),
        .inner_size = kind->inner_size,
        .min_inner_size = kind->min_inner_size,
        .minimizable = kind->minimizable,
        .maximizable = kind->maximizable,
    }));
    return window->set_focus();
}

Result<> open_utility_window(shellkit::App& app, std::string utility,
                             std::optional<std::string> return_context,
                             std::optional<std::string> section, std::optional<std::string> topic) {
    return_context = allowed(std::move(return_context), kReturnContexts);
    section = allowed(std::move(section), kSections);
    topic = allowed(std::move(topic), kTopics);
    return present_utility_window(app, utility, return_context, section, topic);
}

Result<> close_utility_window(shellkit::App& app, std::string utility) {
    if (!utility_kind(utility)) return fail("Only a Vorlane utility window can use Done.");
    auto window = app.window(utility);
    if (!window) return fail(format_message("The {} window is already closed.", {utility}));
    // The console is shown and focused before the utility window is destroyed; without a console
    // the window is still destroyed.
    if (auto console = app.window(kConsoleLabel)) {
        SK_TRY_VOID(console->show());
        SK_TRY_VOID(console->set_focus());
    }
    return window->destroy();
}

}  // namespace quenmar
