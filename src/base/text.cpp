/*
 * Everything here that reads UTF-8 rests on one decoder, next_sequence, which classifies the bytes
 * at a position and says how far to move. The validity check stops at the first bad sequence, the
 * lossy copy replaces it and goes on, and next_code_point leaves the position where it was. The
 * functions share no state. Of the two path conversions, only display_path goes through the lossy
 * copy, so its result may no longer name the file.
 */
#include "base/text.hpp"

#include <cstddef>

namespace wrenlift {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Sequence {
    // At least 1 even when valid is false, so a loop that adds it always moves forward.
    std::size_t length;  // bytes consumed
    bool valid;
};

// The UTF-8 sequence that starts at `pos`. An ill-formed one spans its
// longest prefix that could still have begun a character, so that one broken
// character becomes one replacement character.
Sequence next_sequence(std::string_view s, std::size_t pos) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative
    // numbers.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) return {1, true};
    std::size_t trailing = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A continuation byte with no lead (0x80 to 0xBF), or a byte that begins no well-formed
        // sequence: 0xC0, 0xC1 and 0xF5 to 0xFF.
        return {1, false};
    }
    if (pos + 1 >= s.size() || byte(pos + 1) < low || byte(pos + 1) > high) return {1, false};
    // The first k bytes were good, so they are consumed together and the offending byte is read
    // afresh. F0 9F 98 41 fails at k = 3: three bytes become one replacement and the "A" survives.
    for (std::size_t k = 2; k <= trailing; ++k) {
        if (pos + k >= s.size() || (byte(pos + k) & 0xC0) != 0x80) return {k, false};
    }
    return {trailing + 1, true};
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        Sequence seq = next_sequence(bytes, pos);
        if (!seq.valid) return false;
        pos += seq.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single bad byte grows to the three bytes of the replacement.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        Sequence seq = next_sequence(bytes, pos);
        if (seq.valid)
            out.append(bytes.substr(pos, seq.length));
        else
            out += replacement;
        pos += seq.length;
    }
    return out;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    // The end of the text also gives none, so a caller tells it from an ill-formed sequence by
    // comparing pos with the size.
    if (pos >= text.size()) return std::nullopt;
    Sequence seq = next_sequence(text, pos);
    if (!seq.valid) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    // The lead byte keeps 7, 5, 4 or 3 bits for sequences of 1 to 4 bytes.
    char32_t cp = seq.length == 1 ? byte(0) : byte(0) & (0x7F >> seq.length);
    // Each further byte adds six bits. For E2 82 AC the lead leaves 0x2, then come 0x82 and
    // 0x20AC, the euro sign.
    for (std::size_t i = 1; i < seq.length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
    pos += seq.length;
    return cp;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) text += separator;
        text += item;
    }
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // Still a view into the caller's characters, valid only as long as they are.
    return text;
}

std::string display_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> lines;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        // Copies the line, so the result does not depend on the text staying alive.
        if (!line.empty()) lines.emplace_back(line);
    });
    return lines;
}

}  // namespace wrenlift
