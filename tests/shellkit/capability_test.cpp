/*
 * Checks how permission manifests and capabilities resolve into a table of grants per command. A
 * fixture of five manifests and a helper that builds one capability feed `resolve_commands`. The
 * tests check how many grants each command gets and in what order, that a deny in force removes a
 * command, and the exact text of every refusal. They also check that `read_manifest` and
 * `read_capability` refuse badly shaped JSON with a precise message.
 */
#include <gtest/gtest.h>

#include "shellkit/capability.hpp"

namespace shellkit {
namespace {

using nlohmann::json;

// Records a non-fatal failure with the reader's own message when the JSON is refused, then returns
// an empty manifest so the fixture can still be built and the test fails on its assertions rather
// than stopping here.
PermissionManifest manifest(const json& data) {
    auto read = read_manifest(data);
    EXPECT_TRUE(read) << read.error().text;
    return read.value_or(PermissionManifest{});
}

// A small framework: two parts, a whole whose default set holds both parts' sets, a facility,
// and the application's own manifest with an allow and a deny per command.
std::vector<PermissionManifest> manifests() {
    // Commands of ordinary manifests come out keyed as `name.command`, but the application
    // manifest's command stays bare, as the expected table below shows. Its permissions are named
    // without a prefix.
    return {
        manifest({{"manifest", "event"},
                  {"commands", {"emit", "listen"}},
                  {"sets", {{"default", {{"permissions", {"allow-emit", "allow-listen"}}}}}}}),
        manifest({{"manifest", "path"},
                  {"commands", {"resolve"}},
                  {"sets", {{"default", {{"permissions", {"allow-resolve"}}}}}}}),
        manifest({{"manifest", "core"},
                  {"sets", {{"default", {{"permissions", {"path/default", "event/default"}}}}}}}),
        manifest({{"manifest", "dialog"},
                  {"commands", {"open"}},
                  {"sets", {{"default", {{"permissions", {"allow-open"}}}}}}}),
        manifest(json::parse(R"({"manifest": "quenmar", "application": true, "permissions": {
            "allow-open-utility-window": {"allow": ["open_utility_window"]},
            "deny-open-utility-window": {"deny": ["open_utility_window"]}}})")),
    };
}

// One capability for two exact window labels that allows local pages and one remote origin. Every
// permission it grants therefore yields two grants, one per origin.
Capability capability(std::vector<std::string> permissions) {
    return Capability{.id = "pages",
                      .windows = {"console", "help"},
                      .webviews = {},
                      .local_pages = true,
                      .remote_pages = {"http://127.0.0.1:*"},
                      .permissions = std::move(permissions)};
}

// Grants reached twice are not merged. `event.emit` is reached through `core/default`, which nests
// `event/default`, and again through `event/default` itself: 2 reaches × 2 origins = 4.
// `path.resolve` is reached only through `core/default`: 1 × 2 = 2.
TEST(Capability, ExpandsSetsIntoOneGrantPerOriginLocalFirst) {
    auto table = resolve_commands(manifests(),
                                  {capability({"core/default", "event/default", "dialog/default",
                                               "allow-open-utility-window"})});
    ASSERT_TRUE(table) << table.error().text;
    std::map<std::string, std::size_t> grants;
    // Reduces each command's grant list to its length so the whole table can be checked in one
    // comparison.
    for (const auto& [command, list] : *table) grants[command] = list.size();
    EXPECT_EQ(grants, (std::map<std::string, std::size_t>{{"event.emit", 4},
                                                          {"event.listen", 4},
                                                          {"path.resolve", 2},
                                                          {"dialog.open", 2},
                                                          {"open_utility_window", 2}}));
    // Within one command the local grant comes first, with an empty remote pattern. The remote
    // grant follows with the pattern and the capability's window labels.
    const auto& open = table->at("open_utility_window");
    EXPECT_TRUE(open[0].local);
    EXPECT_EQ(open[0].remote_pattern, "");
    EXPECT_FALSE(open[1].local);
    EXPECT_EQ(open[1].remote_pattern, "http://127.0.0.1:*");
    EXPECT_EQ(open[1].windows, (std::vector<std::string>{"console", "help"}));
}

// Denied commands are left out whatever allows them; a deny granted nowhere changes nothing.
TEST(Capability, ADenyInForceWinsOverEveryAllow) {
    // The second capability allows the command again without any deny, yet it stays out. A deny in
    // one capability therefore outweighs allows in all the others. `dialog/allow-open` names a
    // single permission rather than a set and is unaffected.
    auto denied = resolve_commands(
        manifests(),
        {capability({"allow-open-utility-window", "deny-open-utility-window", "dialog/allow-open"}),
         capability({"allow-open-utility-window"})});
    ASSERT_TRUE(denied) << denied.error().text;
    EXPECT_FALSE(denied->contains("open_utility_window"));
    EXPECT_TRUE(denied->contains("dialog.open"));
}

// Each case must fail with exactly this text. The cases are: a misspelt set, an unknown manifest,
// an undefined application permission, a cycle of sets, three bad remote patterns, a wildcard
// window label and a manifest given twice.
TEST(Capability, RefusesWhatItCannotResolve) {
    struct Case {
        std::vector<PermissionManifest> manifests;
        Capability capability;
        std::string error;
    } cases[] = {
        {manifests(), capability({"core/defualt"}),
         "capability `pages` refers to unknown permission `core/defualt`"},
        {manifests(), capability({"tray/default"}),
         "capability `pages` refers to unknown permission `tray/default`"},
        {manifests(), capability({"allow-close-utility-window"}),
         "capability `pages` refers to unknown permission `allow-close-utility-window`"},
        {{manifest(
             {{"manifest", "loop"},
              {"sets", {{"a", {{"permissions", {"b"}}}}, {"b", {{"permissions", {"loop/a"}}}}}}})},
         capability({"loop/a"}),
         "permission set `loop/a` includes itself"},
        {manifests(),
         [] {
             // Each lambda changes one field of an otherwise valid capability, so the error can
             // only come from that field.
             auto c = capability({"dialog/default"});
             c.remote_pages = {"http://127.0.0.1:*/console"};
             return c;
         }(),
         "remote page pattern `http://127.0.0.1:*/console` may name only a scheme, a host and a "
         "port"},
        {manifests(),
         [] {
             auto c = capability({"dialog/default"});
             c.remote_pages = {"ftp://127.0.0.1:*"};
             return c;
         }(),
         "remote page pattern `ftp://127.0.0.1:*` must use http or https"},
        {manifests(),
         [] {
             auto c = capability({"dialog/default"});
             c.remote_pages = {"http://*.example:*"};
             return c;
         }(),
         "remote page pattern `http://*.example:*` may name only a scheme, a host and a port"},
        {manifests(),
         [] {
             auto c = capability({"dialog/default"});
             c.windows = {"*"};
             return c;
         }(),
         "capability `pages`: window labels are exact, not `*`"},
        {[] {
             auto m = manifests();
             // Appending a copy of the first manifest gives two manifests with one name. The
             // capability grants nothing, so only the duplicate can fail.
             m.push_back(m[0]);
             return m;
         }(),
         capability({}), "permission manifest `event` is defined twice"},
    };
    // `ASSERT_FALSE` ends the loop at the first case that unexpectedly resolves, printing the text
    // it should have failed with.
    for (const auto& c : cases) {
        auto table = resolve_commands(c.manifests, {c.capability});
        ASSERT_FALSE(table) << c.error;
        EXPECT_EQ(table.error().text, c.error);
    }
}

TEST(Capability, ReadsManifestsAndCapabilitiesStrictly) {
    // Manifest names must be lower case, so `Core` is refused before anything else is read.
    EXPECT_EQ(read_manifest(json{{"manifest", "Core"}}).error().text,
              "a permission manifest needs a \"manifest\" name of lower-case words");
    EXPECT_EQ(read_manifest(json{{"manifest", "core"}, {"commands", "emit"}}).error().text,
              "permission manifest `core`: \"commands\" must be a list of strings");
    // The command `emit` already defines the permission `allow-emit`, which the fixture's sets
    // refer to without declaring. A set with the same name is refused.
    EXPECT_EQ(read_manifest(json{{"manifest", "core"},
                                 {"commands", {"emit"}},
                                 {"sets", {{"allow-emit", {{"permissions", json::array()}}}}}})
                  .error()
                  .text,
              "permission manifest `core`: `allow-emit` is both a permission and a set");
    // The JSON keys `localPages` and `remotePages` fill the fields `local_pages` and
    // `remote_pages`.
    auto capability = read_capability(json::parse(R"({
        "capability": "pages", "windows": ["console"], "localPages": true,
        "remotePages": ["http://127.0.0.1:*"], "permissions": ["core/default"]})"));
    ASSERT_TRUE(capability) << capability.error().text;
    EXPECT_TRUE(capability->local_pages);
    // Only a JSON boolean is accepted; a string such as "yes" is refused.
    EXPECT_EQ(read_capability(json{{"capability", "x"}, {"localPages", "yes"}}).error().text,
              "capability `x`: \"localPages\" must be true or false");
}

}  // namespace
}  // namespace shellkit
