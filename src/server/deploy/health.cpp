#include "server/deploy/health.hpp"

#include <thread>

#include "platform/loopback_http.hpp"

namespace wrenlift {

Status wait_until_healthy(const Podman& podman, const std::string& container, std::uint16_t host_port,
                          const std::string& host, std::chrono::seconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::string last = "no answer yet";
    for (;;) {
        platform::HttpRequest request;
        request.port = host_port;
        request.host = host;
        request.timeout = std::chrono::seconds(2);
        auto response = platform::http_request(request);
        if (response && response->status >= 200 && response->status < 400) return {};
        last = response ? "HTTP " + std::to_string(response->status) : response.error().text();
        ContainerState state = podman.state(container);
        if (state == ContainerState::exited || state == ContainerState::missing)
            return Error::message("The container " + container + " stopped before it answered");
        if (Clock::now() >= deadline)
            return Error::message("The container " + container + " did not answer with success within " +
                                  std::to_string(timeout.count()) + " s (last: " + last + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

Status wait_until_routed(std::uint16_t proxy_port, const std::string& domain, std::chrono::seconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        platform::HttpRequest request;
        request.port = proxy_port;
        request.host = domain;
        request.timeout = std::chrono::seconds(2);
        auto response = platform::http_request(request);
        if (response && response->status >= 200 && response->status < 400) return {};
        if (Clock::now() >= deadline) {
            std::string last =
                response ? "HTTP " + std::to_string(response->status) : response.error().text();
            return Error::message("The proxy does not send " + domain +
                                  " to the new container (last: " + last + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace wrenlift
