/*
 * Searches every word of a command for a NUL byte and answers a hit with one error that names the
 * program, not the offending word.
 */
#include "platform/command_words.hpp"

#include <algorithm>
#include <string>

namespace wrenlift::platform {

Status check_command_words(const Command& command) {
    auto holds_nul = [](const std::string& word) { return word.find('\0') != std::string::npos; };
    // The program's name is cut at its own NUL, so "a\0b" is reported as "a"; without one, npos
    // keeps it whole.
    if (holds_nul(command.program) || holds_nul(command.working_dir) ||
        std::any_of(command.args.begin(), command.args.end(), holds_nul) ||
        std::any_of(command.env.begin(), command.env.end(), holds_nul))
        return Error::message("A value holding a NUL byte cannot be passed to " +
                              command.program.substr(0, command.program.find('\0')));
    return {};
}

}  // namespace wrenlift::platform
