// A question that cannot take the end of input as an empty answer: the key
// menu would ask again for ever, so there the end of input stops the setup
// without saving.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "local/console/answer.hpp"

namespace wrenlift {

// ask(), with the end of input turned into an error.
Result<std::string> ask_required(std::string_view question, QuestionEnd end = QuestionEnd::line_break);

}  // namespace wrenlift
