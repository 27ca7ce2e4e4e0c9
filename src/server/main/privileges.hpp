// The agent changes containers, the proxy and /var/lib: it runs as root.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// A variable set for the sudo re-run alone: how a secret reaches it, since
// the re-run's arguments are there for every local user to read (and sudo
// logs them).
struct SecretVariable {
    std::string name;
    std::string value;
};

// Returns at once when running as root. Otherwise replaces this process with
// the same command under `sudo -n` when the user may use sudo without a
// password, keeping the agent's settings and the secret variables; else
// fails saying what is needed.
Status become_root(const std::vector<std::string>& args, const std::vector<SecretVariable>& secrets);

// Whether this run is the one sudo started for the agent.
bool is_sudo_rerun();

// The sudo command line that runs the agent again: the settings that are set
// are kept by name, since sudo clears the environment.
std::vector<std::string> sudo_args(const std::string& executable, const std::vector<std::string>& args,
                                   const std::vector<std::string>& kept_variables);

}  // namespace wrenlift
