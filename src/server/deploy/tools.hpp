// What the agent needs on the server, looked for before anything changes.
#pragma once

#include "base/result.hpp"
#include "server/deploy/settings.hpp"

namespace wrenlift {

// podman and caddy installed, caddy answering on its admin API, and the
// server's Caddyfile writable. Fails with one line for each piece that is
// missing, naming the Debian package to install or the command to run.
Status check_server_prerequisites(const ServerSettings& settings);

// Containers come back after a reboot only through podman-restart.service:
// when systemd runs and that unit is not enabled, says so with the command
// that enables it.
void warn_if_containers_stay_down_after_reboot();

}  // namespace wrenlift
