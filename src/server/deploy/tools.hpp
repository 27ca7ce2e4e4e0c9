// The programs the agent drives, looked for before anything changes.
#pragma once

#include "base/result.hpp"

namespace wrenlift {

// Fails naming the Debian package to install when podman or caddy is not on
// the search path.
Status check_tools();

}  // namespace wrenlift
