// Values that travel inside a command line for the server's shell.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

// The value as one single-quoted word for a POSIX shell, so that the shell
// hands it on unchanged as one argument whatever it holds. A NUL byte cannot
// reach a program's argument list at all, so such a value is refused rather
// than silently cut short.
Result<std::string> shell_word(std::string_view value);

}  // namespace wrenlift
