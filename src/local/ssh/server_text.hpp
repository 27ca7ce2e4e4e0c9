// What a server answers, made fit for a message. A login shell can print a
// banner before the answer, and a broken or hostile server anything at all:
// only a bounded end of the output is kept, and only its last line is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlift {

// How much of a server's answer is kept: its last 4 KiB, however much comes.
inline constexpr std::size_t server_answer_limit = 4096;

// The last line that holds more than white space, trimmed, each invalid
// UTF-8 sequence replaced by U+FFFD and each control character (a NUL, the
// escape that starts a terminal sequence, a tab) by "?"; empty when there is
// no such line.
std::string last_printable_line(std::string_view output);

}  // namespace wrenlift
