/*
 * Parses and prints semantic versions of the form "major.minor.patch[-pre][+build]". Parsing cuts
 * off the build at the first '+', then the pre-release at the first '-' of what remains, then
 * reads exactly three numeric fields. to_string writes the fields back in that shape and leaves
 * out an empty pre-release or build.
 */
#include "shellkit/semver.hpp"

#include <charconv>

namespace shellkit {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric field: digits only, no leading zero unless it is "0".
bool parse_number(std::string_view text, std::uint64_t& out) {
    // "0" passes and "07" fails; from_chars also fails on numbers beyond 64 bits.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Dot-separated non-empty identifiers; numeric pre-release identifiers have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty()) return false;
        bool all_digits = true;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
            if (c < '0' || c > '9') all_digits = false;
        }
        // Only pre-release identifiers refuse leading zeros: "1.0.0-01" fails, while "1.0.0+01"
        // and "1.0.0-0a" pass.
        if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    auto invalid = [&] { return fail("invalid semantic version \"" + std::string(text) + "\""); };
    SemVer version;
    std::string_view rest = text;
    // The build is cut first because its identifiers may hold '-': "1.0.0+b-1" keeps "b-1" as the
    // build and has no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build, false)) return invalid();
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(version.pre, true)) return invalid();
        rest = rest.substr(0, dash);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return invalid();
        if (!parse_number(rest.substr(0, dot), *fields[i])) return invalid();
        rest = last ? std::string_view{} : rest.substr(dot + 1);
    }
    return version;
}

std::string SemVer::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) text += "-" + pre;
    if (!build.empty()) text += "+" + build;
    return text;
}

}  // namespace shellkit
