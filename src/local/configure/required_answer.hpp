// The setup's questions. An answer that never came is not an empty answer:
// a dialogue cut short by the end of its input stops without saving.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "local/console/answer.hpp"

namespace wrenlift {

// ask(), with the end of input turned into an error.
Result<std::string> ask_required(std::string_view question, QuestionEnd end = QuestionEnd::line_break);

}  // namespace wrenlift
