/*
 * Checks the GTK backend's page bridge in three ways. It checks which JSON messages
 * parse_page_call reads as calls. It checks that reply_script keeps hostile text from closing the
 * script or spanning lines. It checks that page_script adds a plugin's member and commands before
 * it freezes the API object.
 */
#include <gtest/gtest.h>

#include "bridge.hpp"

namespace shellkit::gtk {
namespace {

TEST(Bridge, ReadsOnlyWellFormedPageCalls) {
    auto call = parse_page_call(R"({"id":"s:1","cmd":"report","args":{"a":1}})");
    ASSERT_TRUE(call) << call.error().text;
    EXPECT_EQ(call->id, "s:1");
    EXPECT_EQ(call->command, "report");
    EXPECT_EQ(call->args, (nlohmann::json{{"a", 1}}));
    // A numeric id is accepted, and a call with no args gets an empty object.
    EXPECT_EQ(parse_page_call(R"({"id":2,"cmd":"x"})")->args, nlohmann::json::object());

    // Refused messages are empty text, a non-object, a missing id, a missing command, an empty
    // command, an object used as id and a non-string command.
    for (const char* bad : {"", "[]", "{\"cmd\":\"x\"}", "{\"id\":1}", "{\"id\":1,\"cmd\":\"\"}",
                            "{\"id\":{},\"cmd\":\"x\"}", "{\"id\":1,\"cmd\":7}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_page_call(bad));
    }
}

TEST(Bridge, RepliesStayInertInsideTheScript) {
    std::string hostile = "</script><script>alert(1)</script>'\"\\\u2028";
    std::string script = reply_script("s:1", std::unexpected(hostile));
    EXPECT_EQ(script.find('<'), std::string::npos);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_TRUE(script.starts_with("window.__shellkitRelay.deliver('shellkit:reply', \""));
}

TEST(Bridge, PageScriptAddsPluginMembersBeforeTheFreeze) {
    Context context;
    context.security.freeze_prototype = true;
    std::vector<Plugin> plugins{
        Plugin{.name = "window-state", .script = "", .commands = {"save_window_state"}}};
    std::string script = page_script(context, plugins);
    // The plugin name window-state is expected as the member windowState, and its command as
    // plugin:window-state|save_window_state.
    std::size_t member = script.find("\"windowState\"");
    std::size_t call = script.find("\"plugin:window-state|save_window_state\"");
    std::size_t freeze = script.find("Object.freeze(api)");
    ASSERT_NE(member, std::string::npos);
    ASSERT_NE(call, std::string::npos);
    ASSERT_NE(freeze, std::string::npos);
    EXPECT_LT(call, freeze);
    EXPECT_NE(script.find("Object.freeze(Object.prototype)"), std::string::npos);
}

}  // namespace
}  // namespace shellkit::gtk
