// The platform this program was built for, as the distribution service
// names it and as its executables look.
#pragma once

#include <string>

#include "local/update/executable_format.hpp"

namespace wrenlift {

// The tag in download paths: "linux-amd64", "linux-arm64", "windows-amd64",
// "darwin-amd64" or "darwin-arm64".
std::string get_target();

// What an executable for this build's platform looks like.
ExecutableKind target_executable_kind();

}  // namespace wrenlift
