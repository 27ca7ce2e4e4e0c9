// The agent changes containers, the proxy and /var/lib: it runs as root.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// Returns at once when running as root. Otherwise replaces this process with
// the same command under `sudo -n` when the user may use sudo without a
// password, keeping the agent's settings; else fails saying what is needed.
Status become_root(const std::vector<std::string>& args);

// The sudo command line that runs the agent again: the settings that are set
// are kept by name, since sudo clears the environment.
std::vector<std::string> sudo_args(const std::string& executable, const std::vector<std::string>& args,
                                   const std::vector<std::string>& kept_variables);

}  // namespace wrenlift
