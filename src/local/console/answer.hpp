// Questions on the console: the question on standard output, the answer a
// line of standard input, whether that is a terminal or a pipe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

struct Answer {
    std::string text;           // trimmed of white space at both ends
    bool end_of_input = false;  // nothing was left to read; text is then empty
};

enum class QuestionEnd {
    line_break,  // the question is a line of its own
    none,        // a prompt: the answer is typed on the same line
};

// Prints the question, flushes standard output (its failure is the error),
// reads one line and trims it. At the end of input the answer is empty.
Result<Answer> ask(std::string_view question, QuestionEnd end = QuestionEnd::line_break);

}  // namespace wrenlift
