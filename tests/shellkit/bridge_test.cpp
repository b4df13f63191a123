/*
 * Checks how the core bridge reads page messages: an id line followed by a JSON body. Messages
 * without a readable id are dropped. Messages with a readable id but a bad body are rejected,
 * keeping that id and giving a reason. It also checks that reply scripts stay inert and that the
 * page script names facility members before freezing. Last, on the headless backend, it checks
 * that an answer given on the loop thread reaches the page before work the command posted.
 */
#include <gtest/gtest.h>

#include "shellkit/app.hpp"
#include "shellkit/bridge.hpp"
#include "shellkit/headless.hpp"

namespace shellkit {
namespace {

TEST(Bridge, ReadsWellFormedCallsAndAnswersTheUnreadableOnes) {
    // The id is the text before the first newline, and the JSON body follows it.
    auto call = parse_page_call("s:1\n{\"cmd\":\"report\",\"args\":{\"a\":1}}");
    ASSERT_TRUE(call) << call.error().reason;
    EXPECT_EQ(call->id, "s:1");
    EXPECT_EQ(call->command, "report");
    EXPECT_EQ(call->args, (nlohmann::json{{"a", 1}}));
    // A null args is read as an empty object.
    EXPECT_EQ(parse_page_call("s:2\n{\"cmd\":\"x\",\"args\":null}")->args,
              nlohmann::json::object());

    // Without a readable id nothing can be answered; with one, the call is rejected by id.
    for (const char* dropped : {"", "{\"cmd\":\"x\"}", "\n{\"cmd\":\"x\"}", "s 1\n{}"}) {
        // Dropped messages are empty text, a body with no id line, an empty id and an id
        // containing a space.
        SCOPED_TRACE(dropped);
        auto bad = parse_page_call(dropped);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().id, "");
    }
    // A run of 100,000 open brackets is used below in two ways: as a body nested far past the
    // 64-level limit, and as plain string content that must not count as nesting.
    std::string deep(100000, '[');
    struct Case {
        std::string message, reason;
    } rejected[] = {
        {"s:3\n[]", "not a JSON object"},
        {"s:3\n{\"args\":{}}", "names no command"},
        {"s:3\n{\"cmd\":\"\"}", "names no command"},
        {"s:3\n{\"cmd\":7}", "names no command"},
        {"s:3\n{\"cmd\":\"x\",\"args\":[1]}", "are not an object"},
        // A lone surrogate, as JSON.stringify writes it, is not valid JSON text.
        {"s:3\n{\"cmd\":\"x\",\"args\":{\"a\":\"\\ud800\"}}", "not a JSON object"},
        {"s:3\n" + deep, "nests deeper than 64 levels"},
        {"s:3\n{\"cmd\":\"x\",\"args\":{\"a\":\"" + std::string(kMaxPageMessageBytes, 'a') + "\"}}",
         "larger than"},
    };
    for (const auto& [message, reason] : rejected) {
        SCOPED_TRACE(message.substr(0, 60));
        auto bad = parse_page_call(message);
        ASSERT_FALSE(bad);
        // Every rejection keeps the id, so that the page's pending call can still be settled.
        EXPECT_EQ(bad.error().id, "s:3");
        EXPECT_NE(bad.error().reason.find(reason), std::string::npos) << bad.error().reason;
    }
    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE(parse_page_call("s:4\n{\"cmd\":\"x\",\"args\":{\"a\":\"" + deep + "\"}}"));
}

TEST(Bridge, RepliesStayInertInsideTheScript) {
    // Closing tags, quotes, a backslash, U+2028 and an invalid UTF-8 byte must all be escaped, so
    // that the reply stays one line with no '<'.
    std::string hostile = "</script><script>alert(1)</script>'\"\\\u2028\xff";
    std::string script = reply_script("s:1", std::unexpected(hostile));
    EXPECT_EQ(script.find('<'), std::string::npos);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_TRUE(script.starts_with("window.__shellkitRelay.deliver('shellkit:reply', \""));
}

TEST(Bridge, PageScriptAddsFacilityMembersBeforeTheFreeze) {
    Context context;
    context.security.freeze_prototype = true;
    // The facility name window_state and its call file_name are expected in camelCase as
    // windowState and fileName. The call string joins the raw names with a dot.
    std::vector<Plugin> plugins{Plugin{.name = "window_state", .script = "", .calls = {"file_name"}}};
    std::string script = page_script(context, plugins);
    std::size_t member = script.find("\"windowState\"");
    std::size_t method = script.find("\"fileName\"");
    std::size_t call = script.find("\"window_state.file_name\"");
    std::size_t freeze = script.find("Object.freeze(api)");
    ASSERT_NE(member, std::string::npos);
    ASSERT_NE(method, std::string::npos);
    ASSERT_NE(call, std::string::npos);
    ASSERT_NE(freeze, std::string::npos);
    // The call must appear before Object.freeze(api), because a frozen object takes no new
    // members.
    EXPECT_LT(call, freeze);
    EXPECT_NE(script.find("Object.freeze(Object.prototype)"), std::string::npos);
}

}  // namespace
}  // namespace shellkit

namespace shellkit {
namespace {

// A command that answers on the loop's thread reaches the page at once, before what it posted:
// a page that closes its own window still gets its answer.
TEST(Bridge, AnAnswerOnTheLoopThreadComesBeforeWhatTheCommandPosted) {
    // Only main may call close_me, and only from a local page.
    Context context;
    context.global_script_api = true;
    context.commands["close_me"] = {Grant{.local = true, .windows = {"main"}}};
    Builder builder;
    // The handler posts the window's destruction before it replies. The reply must still reach the
    // page first.
    builder.on_command([](App& app, const Invocation&, Reply reply) {
        EXPECT_TRUE(app.window("main")->destroy());
        reply(nullptr);
    });
    auto app = std::move(builder.build(std::move(context)).value());
    std::vector<std::string> order;
    int status = app->run([&](App& app, const RunEvent& event) {
        if (event.kind == RunEvent::Kind::Ready) {
            // The headless page hook is set before the message is sent, so the bridge script that
            // carries the answer is recorded.
            auto window = app.create_window({.label = "main", .content = EmbeddedPage{"a.html"}});
            auto& page = headless::window(*window);
            page.on_bridge_script = [&](std::string_view) { order.emplace_back("answered"); };
            page.send_from_page("s:1\n{\"cmd\":\"close_me\"}");
        }
        if (event.kind == RunEvent::Kind::Window &&
            event.window_event.kind == WindowEvent::Kind::Destroyed)
            order.emplace_back("destroyed");
    });
    EXPECT_EQ(status, 0);
    // Destroying the only window ends the loop with status 0, after the answer has been recorded.
    EXPECT_EQ(order, (std::vector<std::string>{"answered", "destroyed"}));
}

}  // namespace
}  // namespace shellkit
