// How the agent shows the error it ends with. Its messages often carry
// another program's lines (podman's, caddy's): they are shown as the lines
// they are, not as one escaped string.
#pragma once

#include <string>

#include "base/result.hpp"

namespace wrenlift {

// The text after "Error: ": line breaks and tabs kept, trailing blank space
// dropped with carriage returns, every other control character escaped so that nothing in a
// message can steer the terminal.
std::string agent_error_text(const Error& error);

}  // namespace wrenlift
