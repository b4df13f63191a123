// The shell's resolved command table as it is compiled into the executable, and the decisions
// it makes for the callers the shell can meet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "generated_context.hpp"
#include "shellkit/capability.hpp"

namespace quenmar {
namespace {

using nlohmann::json;
using shellkit::Caller;
using shellkit::CommandTable;

namespace fs = std::filesystem;
// Manifests are read from the source tree when the test runs, so resolve works on the files as
// they are now, beside the table compiled in.
const fs::path kSource = QUENMAR_SOURCE_DIR;

json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// The table compiled into the executable. On failure the error is reported and an empty table
// returned, so later checks fail instead of crashing.
CommandTable shipped_table() {
    auto context = generated_context();
    EXPECT_TRUE(context) << context.error().text;
    return context ? context->commands : CommandTable{};
}

// Resolves the manifests in the repository with the capability changed by `edit`, and the
// application's manifest by `edit_own`.
CommandTable resolve(const std::function<void(json&)>& edit,
                     const std::function<void(json&)>& edit_own = {}) {
    // Every file in the permissions folder and each facility folder's permissions.json are read.
    // value() throws on a manifest that does not read, which fails the test.
    std::vector<shellkit::PermissionManifest> manifests;
    for (const auto& entry : fs::directory_iterator(kSource / "shellkit" / "permissions"))
        manifests.push_back(shellkit::read_manifest(read_json(entry.path())).value());
    for (const auto& entry : fs::directory_iterator(kSource / "shellkit" / "facilities"))
        if (entry.is_directory())
            manifests.push_back(
                shellkit::read_manifest(read_json(entry.path() / "permissions.json")).value());
    json own = read_json(kSource / "config" / "permissions.json");
    if (edit_own) edit_own(own);
    manifests.push_back(shellkit::read_manifest(own).value());
    json capability = read_json(kSource / "config" / "capability.json");
    if (edit) edit(capability);
    auto table =
        shellkit::resolve_commands(manifests, {shellkit::read_capability(capability).value()});
    EXPECT_TRUE(table) << table.error().text;
    return table.value_or(CommandTable{});
}

// Commands without a dot belong to the shell itself. Others are grouped by the text before the
// first dot, so "dialog.open" gives "dialog".
std::string group_of(const std::string& command) {
    auto dot = command.find('.');
    return dot == std::string::npos ? "shell" : command.substr(0, dot);
}

TEST(CommandTable, HasTheHundredCommandsWithTheirGrants) {
    const CommandTable table = shipped_table();
    // 100 is the sum of the group counts below: 2+3+3+8+5+22+8+1+12+4+4+28.
    EXPECT_EQ(table.size(), 100u);
    // Group -> (commands, grants of each).
    std::map<std::string, std::pair<int, std::size_t>> wanted{
        {"shell", {2, 2}}, {"dialog", {3, 2}},  {"window_state", {3, 2}}, {"app", {8, 2}},
        {"image", {5, 2}}, {"menu", {22, 2}},   {"path", {8, 2}},         {"resources", {1, 2}},
        {"tray", {12, 2}}, {"webview", {4, 2}}, {"event", {4, 4}},        {"window", {28, 4}},
    };
    std::map<std::string, std::pair<int, std::size_t>> found;
    for (const auto& [command, grants] : table) {
        // per_command holds the grant count of the first command seen in its group. Each later
        // command must match it, so a group has one count.
        auto& [count, per_command] = found[group_of(command)];
        ++count;
        EXPECT_TRUE(per_command == 0 || per_command == grants.size()) << command;
        per_command = grants.size();
        // The event and window sets are granted twice, so their four grants run local, loopback,
        // local, loopback.
        for (std::size_t i = 0; i < grants.size(); ++i) {
            // Local first, then the loopback pattern, each time it was granted.
            EXPECT_EQ(grants[i].local, i % 2 == 0) << command;
            EXPECT_EQ(grants[i].remote_pattern, i % 2 == 0 ? "" : "http://127.0.0.1:*");
            EXPECT_EQ(grants[i].windows, (std::vector<std::string>{"console", "help", "settings"}));
            EXPECT_TRUE(grants[i].webviews.empty());
            // Declared by the manifest it comes from: the shell's own by none.
            std::string group = group_of(command);
            EXPECT_EQ(grants[i].part, group == "shell" ? "" : group) << command;
        }
    }
    EXPECT_EQ(found, wanted);
    for (const char* command :
         {"open_utility_window", "close_utility_window", "dialog.message", "dialog.open",
          "dialog.save", "window_state.file_name", "window_state.restore", "window_state.save",
          "event.emit", "event.emit_to", "event.listen", "event.unlisten", "window.inner_size",
          "window.outer_position", "path.resolve", "app.version", "resources.close"})
        EXPECT_TRUE(table.contains(command)) << command;
}

// The decisions for every command and a grid of callers the shell can meet.
std::vector<bool> decisions(const CommandTable& table) {
    std::vector<bool> out;
    const std::vector<std::string> commands = [] {
        std::vector<std::string> all;
        // Commands always come from the shipped table, whichever table is being judged, so every
        // decision vector has the same length and order. One unknown name is added to check that
        // it is refused.
        for (const auto& [command, grants] : shipped_table()) all.push_back(command);
        all.push_back("no_such_command");
        return all;
    }();
    // 5 windows × 6 URLs × 101 commands give 3030 decisions, in this nested order.
    for (const char* window : {"console", "help", "settings", "startup-error", "Console"})
        for (const char* url :
             {"http://127.0.0.1:4711/", "http://127.0.0.1:1/help?mode=window#keys",
              "http://localhost:4711/", "https://127.0.0.1:4711/", "http://192.168.1.2:4711/",
              "shellkit://localhost/index.html"})
            for (const auto& command : commands)
                out.push_back(
                    shellkit::check_command(
                        table, command, Caller{window, window, url, shellkit::is_local_page(url)})
                        .has_value());
    return out;
}

TEST(CommandTable, DecidesByWindowLabelAndOrigin) {
    const CommandTable table = shipped_table();
    // The dialog.open.extra row shows that a known name with a further part is refused like any
    // unknown name.
    struct Case {
        std::string window, url, command;
        bool allowed;
    } cases[] = {
        {"settings", "http://127.0.0.1:4711/setup?mode=window", "close_utility_window", true},
        {"settings", "http://127.0.0.1:1/any/path?q=1#f", "open_utility_window", true},
        {"settings", "http://localhost:4711/setup?mode=window", "close_utility_window", false},
        {"console", "http://127.0.0.1:4711/", "close_utility_window", true},
        {"console", "https://127.0.0.1:4711/", "dialog.open", false},
        {"console", "http://10.0.0.1:4711/", "window.inner_size", false},
        {"startup-error", "shellkit://localhost/startup-error.html", "app.version", false},
        {"help", "shellkit://localhost/index.html", "event.listen", true},
        {"console", "http://127.0.0.1:4711/", "no_such_command", false},
        {"console", "http://127.0.0.1:4711/", "dialog.open.extra", false},
    };
    for (const auto& c : cases) {
        Caller caller{c.window, c.window, c.url, shellkit::is_local_page(c.url)};
        auto result = shellkit::check_command(table, c.command, caller);
        EXPECT_EQ(result.has_value(), c.allowed) << c.window << " " << c.url << " " << c.command;
        if (!result) {
            EXPECT_TRUE(result.error().text.starts_with(c.command + " is refused: no grant"));
        }
    }
}

// The event and window sets granted a second time, and the deny permissions that are granted
// nowhere, change no decision.
TEST(CommandTable, RepeatedSetsAndUnusedDeniesChangeNoDecision) {
    const std::vector<bool> shipped = decisions(shipped_table());
    const std::vector<bool> resolved = decisions(resolve({}));
    // Without the second event and window grants each of those commands has one grant of each
    // kind, yet every decision must stay the same.
    const std::vector<bool> once = decisions(resolve([](json& capability) {
        auto& permissions = capability["permissions"];
        permissions.erase(std::ranges::find(permissions, "event/default"));
        permissions.erase(std::ranges::find(permissions, "window/default"));
    }));
    // Drops the two deny permissions from the application's own manifest.
    const std::vector<bool> without_denies = decisions(resolve({}, [](json& own) {
        own["permissions"].erase("deny-open-utility-window");
        own["permissions"].erase("deny-close-utility-window");
    }));
    EXPECT_EQ(resolved, shipped);
    EXPECT_EQ(once, shipped);
    EXPECT_EQ(without_denies, shipped);
    // At least one call is allowed, so the vectors are not equal merely because all are false.
    EXPECT_NE(std::ranges::count(shipped, true), 0);
}

}  // namespace
}  // namespace quenmar
