// The reverse proxy's configuration as text: one site per deployed domain,
// assembled into a whole configuration with a catch-all site, so that the
// proxy keeps listening on its port even with no project deployed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlift {

struct ProxySettings {
    std::string admin_address = "127.0.0.1:2019";  // host:port of the admin API
    std::uint16_t http_port = 80;
};

// Local names and addresses cannot get a public certificate: they are served
// over plain HTTP. Every other domain gets the proxy's automatic HTTPS. The
// address is lower-case, whatever the case of the domain.
std::string site_address(std::string_view domain);

// The site that sends the domain's requests to the container's port on
// loopback.
std::string site_block(std::string_view domain, std::uint16_t upstream_port);

std::string assemble_caddyfile(const ProxySettings& settings, const std::vector<std::string>& sites);

}  // namespace wrenlift
