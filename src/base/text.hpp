// Small text helpers shared by both programs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlift {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code point of the valid UTF-8 sequence at `pos`, and `pos` moved past
// it; none, with `pos` unchanged, for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// The items in order, `separator` between each two.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);

// A path as text for messages: UTF-8, anything else replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The path as UTF-8 text, unchanged (its bytes on POSIX systems, converted
// from UTF-16 on Windows, where string() would use the local code page): for
// a path handed to a child or saved, never for show.
std::string path_text(const std::filesystem::path& path);

// Calls on_line for each line of the text, without its line break ("\n" or
// "\r\n"); a last line without a break counts, an empty text has no lines.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Each line of the text trimmed (see trim), the ones left empty left out:
// how the agent reads what a program printed one item a line.
std::vector<std::string> trimmed_lines(std::string_view text);

}  // namespace wrenlift
