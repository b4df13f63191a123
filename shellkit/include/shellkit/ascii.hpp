// ASCII case, whatever the process's locale: URL schemes and hosts, key names and file
// extensions are ASCII, and a locale's own case rules (a Turkish dotless i) must not change them.
#pragma once

#include <string>
#include <string_view>

namespace shellkit {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace shellkit
