// Page messages as a hostile page could send them: every message is either dropped (no id) or
// read into a call or a rejection with that id, within the size and depth bounds, and the
// rejection's reply script stays one inert line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shellkit/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    auto call = shellkit::parse_page_call(message);
    if (call) {
        if (call->id.empty() || call->command.empty() || !call->args.is_object()) __builtin_trap();
        auto script = shellkit::reply_script(call->id, call->args);
        if (script.find('<') != std::string::npos || script.find('\n') != std::string::npos)
            __builtin_trap();
    } else if (!call.error().id.empty()) {
        auto script =
            shellkit::reply_script(call.error().id, std::unexpected(std::string(message)));
        if (script.find('<') != std::string::npos || script.find('\n') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
