// The permission check against the shell's kind of table, for any command, window label and
// page URL: it never crashes, and it lets a call through only from one of the three windows on a
// page that is local or plain HTTP on 127.0.0.1, as an independent reading of the URL says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shellkit/capability.hpp"
#include "shellkit/permissions.hpp"

namespace {

const shellkit::CommandTable& table() {
    static const shellkit::CommandTable commands = [] {
        const std::vector<std::string> windows{"console", "help", "settings"};
        shellkit::CommandTable out;
        for (const char* command : {"open_utility_window", "dialog.open", "window.inner_size"})
            out[command] = {shellkit::Grant{"", true, windows, {}},
                            shellkit::Grant{"http://127.0.0.1:*", false, windows, {}}};
        return out;
    }();
    return commands;
}

// An origin check written separately from the one under test: the authority ends at the first
// '/', '?', '#' or '\', userinfo ends at its last '@', and the port, when written, is digits.
bool loopback_http(std::string_view url) {
    if (url.size() < 7) return false;
    for (std::size_t i = 0; i < 7; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != "http://"[i]) return false;
    std::string_view authority = url.substr(7, url.substr(7).find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (!authority.starts_with("127.0.0.1")) return false;
    std::string_view rest = authority.substr(9);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    rest.remove_prefix(1);
    if (rest.size() > 5) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return rest.empty() || std::stoul(std::string(rest)) <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Command, window label and URL, separated by NUL bytes.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t first = input.find('\0');
    if (first == std::string_view::npos) return 0;
    std::size_t second = input.find('\0', first + 1);
    if (second == std::string_view::npos) return 0;
    std::string command(input.substr(0, first));
    std::string window(input.substr(first + 1, second - first - 1));
    std::string url(input.substr(second + 1));

    (void)shellkit::url_origin(url);
    (void)shellkit::check_remote_pattern(url);
    bool local = shellkit::is_local_page(url);
    bool allowed =
        shellkit::check_command(table(), command, {window, window, url, local}).has_value();
    bool expected = table().contains(command) &&
                    (window == "console" || window == "help" || window == "settings") &&
                    (local || loopback_http(url));
    if (allowed != expected) __builtin_trap();
    return 0;
}
