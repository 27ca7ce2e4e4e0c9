/*
 * Turns two version texts into a verdict: `judge_versions` strips each one, parses it into numbers
 * and compares these. The stripping steps return views into the caller's text, which must outlive
 * them, while a parsed `Version` owns its numbers. Nothing is kept between calls.
 */
#include "local/update/version.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"

namespace wrenlift {
namespace {

std::string_view without_leading_vs(std::string_view text) {
    // With nothing but "v"s, or no text, the search gives npos, and `substr` would throw; the
    // minimum makes that an empty view.
    return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

// The White_Space property of the Unicode character database.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // These start crossed, so text of white space alone ends with begin >= end. For " 1.2\n" they
    // become 1 and 4, which leaves "1.2".
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        auto code_point = next_code_point(text, pos);
        // A byte that starts no valid sequence is no white space either.
        if (!code_point) pos = start + 1;
        if (!code_point || !is_white_space(*code_point)) {
            begin = std::min(begin, start);
            end = pos;
        }
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

std::optional<std::uint32_t> parse_component(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so `value` never exceeds 32 bits before the next
        // multiplication and cannot overflow 64: 4294967295 passes, 4294967296 does not.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view clean_current_version(std::string_view text) { return without_leading_vs(text); }

std::string_view clean_latest_version(std::string_view text) {
    return trim_white_space(without_leading_vs(text));
}

std::optional<Version> parse_version(std::string_view text) {
    Version version;
    for (;;) {
        std::size_t dot = text.find('.');
        // Without a dot this takes the whole rest. After a trailing dot, as in "1.2.", the rest is
        // empty and the text is refused.
        auto component = parse_component(text.substr(0, dot));
        if (!component) return std::nullopt;
        version.push_back(*component);
        if (dot == std::string_view::npos) return version;
        text.remove_prefix(dot + 1);
    }
}

bool is_newer(const Version& latest, const Version& current) {
    auto at = [](const Version& version, std::size_t i) { return i < version.size() ? version[i] : 0u; };
    for (std::size_t i = 0; i < 3; ++i) {
        // The first difference decides, by number and not by text: 0.10.0 is newer than 0.9.5.
        if (at(latest, i) != at(current, i)) return at(latest, i) > at(current, i);
    }
    return false;
}

VersionVerdict judge_versions(std::string_view current, std::string_view latest) {
    auto current_version = parse_version(clean_current_version(current));
    auto latest_version = parse_version(clean_latest_version(latest));
    if (!current_version) return VersionVerdict::invalid_current;
    if (!latest_version) return VersionVerdict::invalid_latest;
    return is_newer(*latest_version, *current_version) ? VersionVerdict::newer : VersionVerdict::up_to_date;
}

}  // namespace wrenlift
