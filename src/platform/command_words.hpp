#pragma once

#include "base/result.hpp"
#include "platform/process.hpp"

namespace wrenlift::platform {

// Success when every word of the command (program, arguments, environment
// entries, working directory) reaches the child whole. Both systems read a
// word only up to its first NUL byte, so the child would otherwise run with
// a shorter value than the one given: a key path cut to another file, a
// target cut to another host.
Status check_command_words(const Command& command);

}  // namespace wrenlift::platform
