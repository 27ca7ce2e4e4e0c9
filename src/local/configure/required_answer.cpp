#include "local/configure/required_answer.hpp"

#include <utility>

#include "local/console/console.hpp"

namespace wrenlift {

Result<std::string> ask_required(std::string_view question, QuestionEnd end) {
    auto answer = ask(question, end);
    if (!answer) return std::move(answer).error();
    if (answer->end_of_input) {
        // The prompt was left open; the error line belongs on a line of its own.
        if (end == QuestionEnd::none) say("");
        return Error::message("The input ended before the setup was complete; nothing was saved");
    }
    return std::move(answer->text);
}

}  // namespace wrenlift
