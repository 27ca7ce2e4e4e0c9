// A fresh Debian or Ubuntu server needs nothing done by hand: the packages
// the agent runs are installed by the first push.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// The Debian packages of the programs the agent runs that this server lacks,
// in a fixed order.
std::vector<std::string> missing_server_packages();

// apt-get's arguments that install the packages without a question.
std::vector<std::string> apt_install_args(const std::vector<std::string>& packages);

// Installs what missing_server_packages() names, as root with apt-get (its
// output streamed), and starts and enables caddy where systemd runs. Without
// apt-get or without root: a warning naming the packages and the command,
// and the prerequisite checks that follow stop the push.
Status install_missing_server_packages();

}  // namespace wrenlift
