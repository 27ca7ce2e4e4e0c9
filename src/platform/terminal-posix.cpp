#include "platform/terminal.hpp"

#include <unistd.h>

namespace wrenlift::platform {

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

}  // namespace wrenlift::platform
