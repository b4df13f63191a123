// The built-in menu items: one table of label, standard shortcut and action for every
// predefined kind. A backend supplies only the primitives the actions use.
#include <algorithm>
#include <array>

#include "shellkit/accelerator.hpp"
#include "shellkit/app.hpp"
#include "shellkit/menu.hpp"

namespace shellkit {
namespace {

// What a built-in action works on: the focused shell window (else the one whose menu was used,
// or none) and the application.
struct BuiltinTarget {
    App& app;
    Runtime& runtime;
    // Held by reference, so a target lives only for the one action call made in run_builtin_item.
    const WindowHandle& window;
    const PredefinedItem& item;
};

void edit(const BuiltinTarget& target, EditCommand command) {
    // Without an open window the edit is dropped, and the backend's result is ignored.
    if (target.window && target.window->is_open()) (void)target.window->native().edit(command);
}

void about(const BuiltinTarget& target) {
    const Context& context = target.app.context();
    const auto& metadata = target.item.about;
    // Name and version each come from the item's about metadata when set, else from the app
    // identity, independently of each other.
    std::string name =
        metadata && metadata->name ? *metadata->name : context.identity.product_name;
    std::string version =
        metadata && metadata->version ? *metadata->version : context.identity.version.to_string();
    // The dialog gets the window's native handle when there is a window and nullptr otherwise.
    target.runtime.show_about(name, version,
                              target.window ? target.window->open_native() : nullptr);
}

void each_window(const BuiltinTarget& target, void (*action)(Window&)) {
    // Labels are listed first and looked up one by one, so a window gone in between is skipped.
    for (const std::string& label : target.app.window_labels())
        if (auto window = target.app.window(label)) action(*window);
}

struct BuiltinItem {
    Predefined kind;
    std::string_view label;
    // The label is followed by the product's name ("Quit Quenmar").
    bool names_product;
    // Empty for kinds that have no standard shortcut.
    std::optional<std::string_view> accelerator;
    // A plain function pointer keeps the table constexpr, and the captureless lambdas below
    // convert to it.
    void (*action)(const BuiltinTarget&);
};

// Every kind passed to builtin must have a row here, since the lookup does not check for a miss.
constexpr std::array<BuiltinItem, 14> kBuiltinItems{{
    {Predefined::About, "About", true, std::nullopt, about},
    {Predefined::Hide, "Hide", true, std::nullopt,
     [](const BuiltinTarget& t) { each_window(t, [](Window& w) { (void)w.minimize(); }); }},
    {Predefined::HideOthers, "Hide Others", false, std::nullopt, [](const BuiltinTarget&) {}},
    {Predefined::ShowAll, "Show All", false, std::nullopt,
     [](const BuiltinTarget& t) {
         // Show All shows each window and also restores it from minimized.
         each_window(t, [](Window& w) {
             (void)w.show();
             (void)w.unminimize();
         });
     }},
    {Predefined::Quit, "Quit", true, "CmdOrCtrl+Q", [](const BuiltinTarget& t) { t.app.exit(0); }},
    {Predefined::CloseWindow, "Close Window", false, "CmdOrCtrl+W",
     [](const BuiltinTarget& t) {
         if (t.window) (void)t.window->close();
     }},
    {Predefined::Undo, "Undo", false, "CmdOrCtrl+Z",
     [](const BuiltinTarget& t) { edit(t, EditCommand::Undo); }},
    {Predefined::Redo, "Redo", false, "CmdOrCtrl+Shift+Z",
     [](const BuiltinTarget& t) { edit(t, EditCommand::Redo); }},
    {Predefined::Cut, "Cut", false, "CmdOrCtrl+X",
     [](const BuiltinTarget& t) { edit(t, EditCommand::Cut); }},
    {Predefined::Copy, "Copy", false, "CmdOrCtrl+C",
     [](const BuiltinTarget& t) { edit(t, EditCommand::Copy); }},
    {Predefined::Paste, "Paste", false, "CmdOrCtrl+V",
     [](const BuiltinTarget& t) { edit(t, EditCommand::Paste); }},
    {Predefined::SelectAll, "Select All", false, "CmdOrCtrl+A",
     [](const BuiltinTarget& t) { edit(t, EditCommand::SelectAll); }},
    {Predefined::Minimize, "Minimize", false, "CmdOrCtrl+M",
     [](const BuiltinTarget& t) {
         if (t.window) (void)t.window->minimize();
     }},
    {Predefined::Maximize, "Maximize", false, std::nullopt,
     [](const BuiltinTarget& t) {
         if (t.window) (void)t.window->toggle_maximize();
     }},
}};

const BuiltinItem& builtin(Predefined kind) {
    // Linear search on the kind field.
    return *std::ranges::find(kBuiltinItems, kind, &BuiltinItem::kind);
}

}  // namespace

// Own items keep their label verbatim, while predefined items start from the table label. Quit
// with product "Notes" gives "Quit Notes", and About with its own name "Help" gives "About Help",
// ignoring the product name. An empty product name adds nothing, and any other entry kind yields
// an empty label.
std::string entry_label(const MenuEntry& entry, std::string_view product_name) {
    if (const auto* own = std::get_if<MenuItem>(&entry)) return own->label;
    const auto* predefined = std::get_if<PredefinedItem>(&entry);
    if (!predefined) return {};
    const BuiltinItem& item = builtin(predefined->kind);
    std::string label(item.label);
    if (predefined->kind == Predefined::About && predefined->about && predefined->about->name)
        return label + " " + *predefined->about->name;
    if (item.names_product && !product_name.empty()) label += " " + std::string(product_name);
    return label;
}

std::optional<std::string_view> entry_accelerator(const MenuEntry& entry) {
    if (const auto* own = std::get_if<MenuItem>(&entry)) {
        if (own->accelerator) return *own->accelerator;
        return std::nullopt;
    }
    if (const auto* predefined = std::get_if<PredefinedItem>(&entry))
        return builtin(predefined->kind).accelerator;
    return std::nullopt;
}

// Parses only the accelerators of app-defined items in each submenu's direct entries and stops at
// the first bad one, naming the item id. The built-in shortcuts are not checked.
Result<> check_accelerators(const Menu& menu) {
    for (const Submenu& submenu : menu.submenus)
        for (const MenuEntry& entry : submenu.entries)
            if (const auto* item = std::get_if<MenuItem>(&entry); item && item->accelerator) {
                if (auto parsed = parse_accelerator(*item->accelerator); !parsed)
                    return fail("menu item `" + item->id + "`: " + parsed.error().text);
            }
    return {};
}

void run_builtin_item(App& app, const PredefinedItem& item, const WindowHandle& window) {
    // The runtime comes from runtime_of(app), and the window may be empty for actions that need
    // none.
    builtin(item.kind).action(BuiltinTarget{app, runtime_of(app), window, item});
}

}  // namespace shellkit
