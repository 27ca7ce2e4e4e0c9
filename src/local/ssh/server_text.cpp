#include "local/ssh/server_text.hpp"

#include "base/text.hpp"

namespace wrenlift {
namespace {

bool is_control(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0);
}

}  // namespace

std::string last_printable_line(std::string_view output) {
    std::string_view last;
    for_each_line(output, [&](std::string_view line) {
        if (!trim(line).empty()) last = trim(line);
    });
    const std::string text = utf8_lossy(last);
    std::string shown;
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size(); ++count) {
        if (count == shown_line_limit) {
            shown += "…";
            break;
        }
        const std::size_t start = pos;
        // utf8_lossy left only valid sequences.
        const char32_t code_point = next_code_point(text, pos).value_or(U'?');
        if (pos == start) ++pos;
        if (is_control(code_point))
            shown += '?';
        else
            shown.append(text, start, pos - start);
    }
    return shown;
}

}  // namespace wrenlift
