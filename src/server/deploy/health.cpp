#include "server/deploy/health.hpp"

#include <optional>
#include <string>
#include <thread>

#include "platform/loopback_http.hpp"

namespace wrenlift {
namespace {

using Clock = std::chrono::steady_clock;

// One GET of "/" on the loopback port with `host` as the Host: nothing when
// it answered with success (2xx or 3xx), else what it answered instead.
std::optional<std::string> unsuccessful_answer(std::uint16_t port, const std::string& host) {
    platform::HttpRequest request;
    request.port = port;
    request.host = host;
    request.timeout = std::chrono::seconds(2);
    auto response = platform::http_request(request);
    if (response && response->status >= 200 && response->status < 400) return std::nullopt;
    return response ? "HTTP " + std::to_string(response->status) : response.error().text();
}

}  // namespace

Status wait_until_healthy(const Podman& podman, const std::string& container, std::uint16_t host_port,
                          const std::string& host, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto last = unsuccessful_answer(host_port, host);
        if (!last) return {};
        ContainerState state = podman.state(container);
        if (state == ContainerState::exited || state == ContainerState::missing)
            return Error::message("The container " + container + " stopped before it answered");
        if (Clock::now() >= deadline)
            return Error::message("The container " + container + " did not answer with success within " +
                                  std::to_string(timeout.count()) + " s (last: " + *last + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

Status wait_until_routed(std::uint16_t proxy_port, const std::string& domain, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (auto last = unsuccessful_answer(proxy_port, domain)) {
        if (Clock::now() >= deadline)
            return Error::message("The proxy does not send " + domain +
                                  " to the new container (last: " + *last + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

}  // namespace wrenlift
