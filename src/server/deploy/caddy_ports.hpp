// Caddy serves every site on its HTTP and HTTPS ports; a port another
// program holds makes caddy refuse any configuration that listens there, or
// never start. The push says so, naming that program, before it changes
// anything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/listening_sockets.hpp"
#include "server/deploy/settings.hpp"

namespace wrenlift {

struct CaddyPort {
    std::uint16_t port = 0;
    const char* protocol = "HTTP";  // what caddy serves there
};

// Why caddy cannot have the port: none when nothing listens on it or only
// caddy does; otherwise a line naming the port and each other program that
// holds it, or saying it is held by one that cannot be named.
std::optional<std::string> caddy_port_conflict(
    const CaddyPort& wanted, const std::vector<platform::ListeningSocket>& listening,
    const std::map<std::uint64_t, std::vector<platform::SocketHolder>>& holders);

// Caddy's HTTP and HTTPS ports of the settings, each free or caddy's. Fails
// with one line per port another program holds.
Status check_caddy_ports(const ServerSettings& settings);

}  // namespace wrenlift
