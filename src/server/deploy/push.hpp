// A deployment: the uploaded archive becomes a new release, built and started
// as a container, checked, and only then given the domain's traffic.
#pragma once

#include "base/result.hpp"
#include "server/deploy/settings.hpp"
#include "shared/types/server_cli.hpp"

namespace wrenlift {

Status run_server_push(const ServerPush& push, const ServerSettings& settings);

}  // namespace wrenlift
