// The page bridge: the scripts a shell window's pages get, and the messages between page and
// native side. The protocol is core's; a backend only carries the messages (its transport) and
// evaluates the replies in the bridge's private world.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shellkit/context.hpp"
#include "shellkit/result.hpp"

namespace shellkit {

struct Plugin;

// The private script world that holds the relay and the message handler, and the handler's name.
inline constexpr const char kBridgeWorld[] = "shellkit";
inline constexpr const char kMessageHandler[] = "shellkit";

// A page message is read only within these bounds; anything larger or deeper is refused before
// it is decoded.
inline constexpr std::size_t kMaxPageMessageBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxPageMessageDepth = 64;

// The main-world script: the global script API, the context's global scripts, each plug-in's
// member, then the freeze.
std::string page_script(const Context& context, const std::vector<Plugin>& plugins);
// The private-world script that forwards calls to the message handler.
const char* relay_script();

// A call as the relay sends it: "<id>\n<JSON object with cmd and args>". The id comes first and
// on its own, so that a call whose body cannot be read still gets its rejection.
struct PageCall {
    std::string id;
    std::string command;
    nlohmann::json args;
};
struct UnreadableCall {
    // Empty when not even the id could be read; such a message can only be dropped.
    std::string id;
    std::string reason;
};
std::expected<PageCall, UnreadableCall> parse_page_call(std::string_view message);

// Scripts evaluated in the private world: settle a call, or deliver an event to the page.
std::string reply_script(std::string_view id,
                         const std::expected<nlohmann::json, std::string>& result);
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace shellkit
