// The agent's settings, read from its environment. An ordinary server needs
// none of them; tests and unusual servers use them to keep the agent's state,
// ports and container store apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "server/container/podman_args.hpp"
#include "server/database/database_settings.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {

struct ServerSettings {
    std::filesystem::path state_root = "/var/lib/wrenlift";
    ProxySettings proxy;
    PodmanStore podman;
    std::optional<std::string> network;  // podman's --network for the containers
    bool pull_never = false;             // no registry is reachable: build from local images only
    std::chrono::seconds health_timeout{60};
    // How long the old release keeps serving the requests it already has
    // once the proxy sends new ones to the new release.
    std::chrono::milliseconds drain{2000};
    // The most one release's unpacked sources may take: far beyond any
    // project's sources, well short of what a small server's disk holds.
    std::uint64_t unpack_limit_mb = 2048;
    // How long a push to a public domain waits for caddy to serve it over
    // HTTPS (a certificate is obtained after the first load), and the port
    // caddy serves HTTPS on.
    std::chrono::seconds https_wait{60};
    std::uint16_t https_port = 443;
    DatabaseSettings database;
    // Where systemd reads the units an administrator adds: the one that
    // loads the network isolation rules at boot goes there.
    std::filesystem::path systemd_unit_dir = "/etc/systemd/system";
    // Where the agent keeps itself as a command: lib/wrenlift and bin below it.
    std::filesystem::path install_root = "/usr/local";
};

// The variables, each WRENLIFT_SERVER_ and then: STATE_ROOT, HTTP_PORT,
// CADDY_ADMIN, PODMAN_ROOT, PODMAN_RUNROOT, PODMAN_NETWORK, PULL ("never"),
// HEALTH_TIMEOUT (seconds), DRAIN_MS, UNPACK_LIMIT_MB, CADDYFILE, HTTPS_WAIT
// (seconds), HTTPS_PORT, IMAGE_POSTGRES, IMAGE_MYSQL, IMAGE_REDIS, DB_TIMEOUT
// (seconds), SYSTEMD_UNIT_DIR, INSTALL_ROOT.
inline constexpr const char* server_setting_names[] = {
    "WRENLIFT_SERVER_STATE_ROOT",     "WRENLIFT_SERVER_HTTP_PORT",      "WRENLIFT_SERVER_CADDY_ADMIN",
    "WRENLIFT_SERVER_PODMAN_ROOT",    "WRENLIFT_SERVER_PODMAN_RUNROOT", "WRENLIFT_SERVER_PODMAN_NETWORK",
    "WRENLIFT_SERVER_PULL",           "WRENLIFT_SERVER_HEALTH_TIMEOUT", "WRENLIFT_SERVER_DRAIN_MS",
    "WRENLIFT_SERVER_UNPACK_LIMIT_MB", "WRENLIFT_SERVER_CADDYFILE",     "WRENLIFT_SERVER_HTTPS_WAIT",
    "WRENLIFT_SERVER_HTTPS_PORT",     "WRENLIFT_SERVER_IMAGE_POSTGRES", "WRENLIFT_SERVER_IMAGE_MYSQL",
    "WRENLIFT_SERVER_IMAGE_REDIS",    "WRENLIFT_SERVER_DB_TIMEOUT",     "WRENLIFT_SERVER_SYSTEMD_UNIT_DIR",
    "WRENLIFT_SERVER_INSTALL_ROOT",
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Unset and empty variables leave the default; a value that cannot be used
// is an error naming the variable.
Result<ServerSettings> read_server_settings(const EnvLookup& lookup);

std::optional<std::string> process_env(const std::string& name);

}  // namespace wrenlift
