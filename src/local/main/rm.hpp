#pragma once

#include "base/result.hpp"
#include "shared/types/local_cli.hpp"

namespace wrenlift {

// Has the server agent remove a deployment.
Status run_rm(const Rm& options);

}  // namespace wrenlift
