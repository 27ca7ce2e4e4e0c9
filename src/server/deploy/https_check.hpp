// After a public domain is routed, caddy still has to obtain its certificate:
// until then the domain serves nothing over HTTPS although the push went
// well. The agent waits a bounded time for it and says how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/deploy/settings.hpp"

namespace wrenlift {

// Whether caddy serves the domain over HTTPS itself (a public name) rather
// than plain HTTP.
bool is_served_over_https(const std::string& domain);

// curl's arguments for one request of https://DOMAIN:PORT/ through this
// server's own caddy, whatever the domain's DNS says, and never through a
// proxy from the environment.
std::vector<std::string> https_probe_args(const std::string& domain, std::uint16_t port,
                                          std::chrono::seconds max_time);

struct HttpsFacts {
    std::string domain;
    std::chrono::seconds waited{0};
    std::string last_seen;                      // curl's last complaint
    std::vector<std::string> resolved;          // the domain's addresses
    std::vector<std::string> server_addresses;  // this server's own
};

// The warning for a domain that did not answer over HTTPS in time, with the
// likely reason read from its DNS.
std::string https_not_ready_warning(const HttpsFacts& facts);

// Waits up to settings.https_wait for the domain to answer over HTTPS and
// prints a line saying it is ready, or the warning; never fails the push.
// `since` is when the route switched, which the ready line measures from.
void report_https_readiness(const std::string& domain, const ServerSettings& settings,
                            std::chrono::steady_clock::time_point since);

}  // namespace wrenlift
