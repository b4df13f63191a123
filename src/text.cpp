/*
 * Text helpers for messages and paths: a placeholder filler, and one UTF-8 sequence check that
 * both valid_utf8 and display_path use to walk text one sequence at a time.
 */
#include "text.hpp"

#include <cstdint>

namespace quenmar {
namespace {

// The length of the valid UTF-8 sequence at the start of text, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
    // Callers pass only non-empty text, since byte(0) is read unchecked; continuation checks its
    // own bound, so a sequence cut off by the end of the text gives 0.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < text.size() && (byte(i) & 0xC0) == 0x80;
    };
    std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    // Leads C0 and C1 are left out because they could only spell ASCII in two bytes; C3 A9, for
    // example, gives 2.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    // Placeholders beyond the arguments stay literal and extra arguments are ignored: "{} of {}"
    // with only "a" gives "a of {}".
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            arg != args.end()) {
            out += *arg++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string display_path(const std::filesystem::path& path) {
    std::string_view text = path.native();
    std::string out;
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        // A rejected byte is replaced on its own and the scan goes on at the next byte, so E0 80
        // 41 gives two replacement characters followed by "A".
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            length = 1;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace quenmar
