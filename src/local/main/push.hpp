#pragma once

#include "base/result.hpp"
#include "shared/types/local_cli.hpp"

namespace wrenlift {

// Deploys a project directory to the configured server.
Status run_push(const Push& options);

}  // namespace wrenlift
