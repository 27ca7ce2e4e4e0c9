// What a server answers, made fit for a message. A login shell can print a
// banner before the answer, and a broken or hostile server anything at all,
// for ever: only a bounded amount is read, and only its last line is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlift {

// How much of a server's answer is read (its start; of its errors, the
// end): far more than any answer or banner, far less than would matter.
inline constexpr std::size_t server_answer_limit = 16 * 1024;

// The last line that holds more than white space, trimmed, each invalid
// UTF-8 sequence replaced by U+FFFD and each control character (a NUL, the
// escape that starts a terminal sequence, a tab) by "?", and cut after
// shown_line_limit characters (marked by "…"); empty when there is no such
// line.
inline constexpr std::size_t shown_line_limit = 1000;
std::string last_printable_line(std::string_view output);

}  // namespace wrenlift
