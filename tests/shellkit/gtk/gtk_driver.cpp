#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <deque>
#include <map>

#include "../driver.hpp"

namespace shellkit::testing {

using nlohmann::json;

namespace {

// The page tells the driver when it can call commands, and hands every settled call back.
constexpr char kPage[] =
    "<!doctype html><html><head><title>behaviour</title><script src=\"/page.js\"></script>"
    "</head><body></body></html>";
constexpr char kPageScript[] =
    "window.addEventListener('load', () => __SHELLKIT__.core.invoke('driver_ready', {}));";

std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                          text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                          out.data());
    out.resize(size);
    return out;
}

const std::vector<std::uint8_t>& compressed(std::string_view text) {
    static std::deque<std::vector<std::uint8_t>> kept;
    return kept.emplace_back(brotli(text));
}

}  // namespace

struct Driver::State {
    std::map<std::string, std::vector<std::function<void()>>> waiting;
    std::map<std::string, bool> ready;
    std::map<int, Settled> calls;
    int next_call = 0;
};

Context Driver::context(const std::vector<std::string>& commands) {
    Context context;
    context.identity = {.product_name = "Quenmar",
                        .version = {1, 2, 3, "", ""},
                        .identifier = "com.vorlane.shell.behaviour"};
    context.global_script_api = true;
    context.security.csp = "default-src 'self'";
    context.assets = {{"/index.html", "text/html", compressed(kPage)},
                      {"/page.js", "text/javascript", compressed(kPageScript)}};
    std::vector<std::string> granted = commands;
    granted.insert(granted.end(), {"driver_ready", "driver_settled"});
    for (const std::string& command : granted)
        context.commands[command] = {Grant{.local = true, .windows = {"main"}}};
    return context;
}

std::unique_ptr<App> Driver::build(Context context, CommandHandler handler, SetupHook setup) {
    state_ = std::make_shared<State>();
    Builder builder;
    builder.on_setup(std::move(setup));
    builder.on_command([state = state_, handler](App& app, const Invocation& call, Reply reply) {
        const std::string& window = call.caller.window_label;
        if (call.command == "driver_ready") {
            reply(nullptr);
            state->ready[window] = true;
            for (auto& then : std::exchange(state->waiting[window], {})) then();
        } else if (call.command == "driver_settled") {
            reply(nullptr);
            auto found = state->calls.find(call.args.value("call", 0));
            if (found == state->calls.end()) return;
            json outcome = call.args;
            outcome.erase("call");
            auto settled = std::move(found->second);
            state->calls.erase(found);
            settled(outcome);
        } else if (handler) {
            handler(app, call, std::move(reply));
        }
    });
    auto app = builder.build(std::move(context));
    EXPECT_TRUE(app) << app.error().text;
    return app ? std::move(*app) : nullptr;
}

int Driver::run(App& app, RunEventCallback also) {
    struct Guard {
        App* app;
        bool fired = false;
    } guard{&app};
    guint timer = g_timeout_add_seconds(
        60,
        [](gpointer data) {
            auto* guard = static_cast<Guard*>(data);
            guard->fired = true;
            ADD_FAILURE() << "the test timed out";
            guard->app->exit(99);
            return gboolean(G_SOURCE_REMOVE);
        },
        &guard);
    int status = app.run([this, also](App& app, const RunEvent& event) {
        events.push_back(event);
        if (also) also(app, event);
    });
    if (!guard.fired) g_source_remove(timer);
    return status;
}

void Driver::when_page_ready(App&, const std::string& window, std::function<void()> then) {
    if (state_->ready[window])
        then();
    else
        state_->waiting[window].push_back(std::move(then));
}

void Driver::call_from_page(App& app, const std::string& window, const std::string& command,
                            const json& args, Settled settled) {
    int id = ++state_->next_call;
    state_->calls[id] = std::move(settled);
    std::string call = std::to_string(id);
    std::string script = "__SHELLKIT__.core.invoke(" + json(command).dump() + ", " + args.dump() +
                         ").then((value) => __SHELLKIT__.core.invoke('driver_settled', { call: " +
                         call +
                         ", ok: true, value }), (error) => "
                         "__SHELLKIT__.core.invoke('driver_settled', { call: " +
                         call + ", ok: false, error }));";
    EXPECT_TRUE(app.window(window)->eval(script));
}

bool Driver::activate_menu_entry(App&, const std::string& window, std::string_view label) {
    // The window whose title is the window's label holds the bar; the item is activated as a
    // click would.
    std::function<bool(GtkWidget*)> search = [&](GtkWidget* widget) {
        if (GTK_IS_MENU_ITEM(widget)) {
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            if (text && label == text) {
                gtk_menu_item_activate(GTK_MENU_ITEM(widget));
                return true;
            }
            GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
            if (submenu && search(submenu)) return true;
        }
        if (!GTK_IS_CONTAINER(widget)) return false;
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        bool found = false;
        for (GList* child = children; child && !found; child = child->next)
            found = search(GTK_WIDGET(child->data));
        g_list_free(children);
        return found;
    };
    bool found = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item && !found; item = item->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
        if (title && window == title) found = search(GTK_WIDGET(item->data));
    }
    g_list_free(toplevels);
    return found;
}

}  // namespace shellkit::testing
