/*
 * Puts one question and reads one line back, keeping an empty line apart from the end of input.
 */
#include "local/console/answer.hpp"

#include <cerrno>
#include <cstdio>

#include "base/text.hpp"
#include "platform/terminal.hpp"

namespace wrenlift {

Result<Answer> ask(std::string_view question, QuestionEnd end) {
    std::fwrite(question.data(), 1, question.size(), stdout);
    if (end == QuestionEnd::line_break) std::fputc('\n', stdout);
    // Cleared so that an errno left by an earlier call is not taken for the cause of a failed
    // flush.
    errno = 0;
    if (std::fflush(stdout) != 0) return Error::last_os_or("could not write to standard output");
    auto line = platform::read_input_line();
    if (!line) return std::move(line).error();
    if (!*line) return Answer{{}, true};
    return Answer{std::string(trim(**line)), false};
}

}  // namespace wrenlift
