// A fresh Debian or Ubuntu server needs nothing done by hand: the packages
// the agent runs are installed by the first push.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// The Debian packages of the programs the agent runs that this server lacks,
// in a fixed order.
std::vector<std::string> missing_server_packages();

// Whether a program is installed: on the search path by its name (none for
// a helper that is not meant to be there), or at one of the fixed places.
using ProgramPresence = std::function<bool(const char* program, const std::vector<const char*>& places)>;
std::vector<std::string> missing_server_packages(const ProgramPresence& present);

// apt-get's arguments that install the packages without a question.
std::vector<std::string> apt_install_args(const std::vector<std::string>& packages);

// Installs what missing_server_packages() names, as root with apt-get (its
// output streamed), and starts and enables caddy where systemd runs. Without
// apt-get or without root: a warning naming the packages and the command,
// and the prerequisite checks that follow stop the push.
Status install_missing_server_packages();

}  // namespace wrenlift
