// The scripts a shell window's pages get, and the messages between page and native side. Pure
// string work, testable without a display.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shellkit/app.hpp"

namespace shellkit::gtk {

// The private script world that holds the relay and the message handler, and the handler's name.
inline constexpr const char kBridgeWorld[] = "shellkit";
inline constexpr const char kMessageHandler[] = "shellkit";

// The main-world script: the global script API, the context's global scripts, each plug-in's
// member, then the freeze.
std::string page_script(const Context& context, const std::vector<Plugin>& plugins);
// The private-world script that forwards calls to the message handler.
const char* relay_script();

struct PageCall {
    nlohmann::json id;
    std::string command;
    nlohmann::json args;
};
Result<PageCall> parse_page_call(std::string_view message);

// Scripts evaluated in the private world: settle a call, or deliver an event to the page.
std::string reply_script(const nlohmann::json& id,
                         const std::expected<nlohmann::json, std::string>& result);
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace shellkit::gtk
