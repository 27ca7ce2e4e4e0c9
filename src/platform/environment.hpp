// The program's arguments and environment as UTF-8 texts, whatever the
// system's own encoding of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wrenlift::platform {

// The arguments of this run, the program name first. On POSIX systems they are
// argv itself; on Windows they come from the wide command line, since argv is
// in the local code page there and loses what that cannot show.
std::vector<std::string> program_arguments(int argc, char** argv);

// The variable's value; none when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace wrenlift::platform
