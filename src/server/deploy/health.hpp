// Waiting for a new container to answer before any request is sent to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "server/container/podman.hpp"

namespace wrenlift {

// When the container has a HEALTHCHECK from its image, runs it until it
// passes; otherwise asks GET / with the domain as Host on the published port
// until the answer is a success or a redirect. Fails at once when the
// container stops running, and when the timeout passes, naming the check
// and what it last saw; when no HTTP answer came, with what the container
// listens on instead of `container_port`.
Status wait_until_healthy(const Podman& podman, const std::string& container, std::uint16_t host_port,
                          std::uint16_t container_port, const std::string& host,
                          std::chrono::seconds timeout);

// Asks GET / through the proxy's HTTP port with the domain as Host until it
// answers with the status the container itself gives on its published port:
// the route is in place. The proxy may drop a connection while it swaps its
// configuration; that is retried.
Status wait_until_routed(std::uint16_t proxy_port, std::uint16_t host_port, const std::string& domain,
                         std::chrono::seconds timeout);

}  // namespace wrenlift
