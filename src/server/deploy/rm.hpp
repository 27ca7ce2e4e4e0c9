// Removing a deployment: everything the agent made for the project.
#pragma once

#include "base/result.hpp"
#include "server/deploy/settings.hpp"
#include "shared/types/server_cli.hpp"

namespace wrenlift {

Status run_server_rm(const ServerRm& rm, const ServerSettings& settings);

}  // namespace wrenlift
