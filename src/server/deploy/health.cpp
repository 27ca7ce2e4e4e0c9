/*
 * Polls a new container until it may take traffic, then the proxy until it passes that traffic on.
 * The first wait runs the image's own healthcheck when it has one, and otherwise asks for "/" on
 * the published port. The second compares the proxy's answer with the container's. Each loop tries
 * once before it looks at its deadline, so even a zero timeout gets one attempt, and a failure
 * reports what the last attempt saw. Deadlines use the steady clock, which a change of the system
 * time does not move.
 */
#include "server/deploy/health.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "platform/listening_sockets.hpp"
#include "platform/loopback_http.hpp"
#include "server/deploy/output.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {
namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one request. Callers decide by the status, while the text, an HTTP status or the
// transport error, goes into their failure messages.
struct Answer {
    int status = 0;  // 0: none came
    std::string seen;
};

// One GET of "/" on the loopback port with `host` as the Host.
Answer ask(std::uint16_t port, const std::string& host) {
    platform::HttpRequest request;
    request.port = port;
    request.host = host;
    // Bounds one attempt, so that a server which accepts but never replies cannot hold a polling
    // loop past its deadline for long.
    request.timeout = std::chrono::seconds(2);
    auto response = platform::http_request(request);
    if (!response) return {0, response.error().text()};
    return {response->status, "HTTP " + std::to_string(response->status)};
}

// Redirects count as success: an app that sends "/" to its login page with a 302 is up, while a
// 404 or 500 keeps the wait going.
bool is_success(const Answer& answer) { return answer.status >= 200 && answer.status < 400; }

Error stopped(const std::string& container) {
    return Error::message("The container " + container + " stopped before it answered");
}

// A container that is gone counts as stopped as well. Any other state lets the caller go on
// polling.
bool has_stopped(const Podman& podman, const std::string& container) {
    const ContainerState state = podman.state(container);
    return state == ContainerState::exited || state == ContainerState::missing;
}

// A run gets the image's --timeout, as podman would give it if it enforced
// it, but never more than the wait has left, and always a second.
Clock::time_point run_deadline(const ImageHealthcheck& check, Clock::time_point deadline) {
    const auto now = Clock::now();
    // With a 30 s check timeout and 10 s of the wait left, the run gets 10 s; with 0.2 s left, the
    // line below raises it to 1 s, so the last run may end shortly after the wait's deadline.
    const auto end = std::min(now + check.timeout, deadline);
    return std::max(end, now + std::chrono::seconds(1));
}

// Runs the check itself, one run after another with a second between them. A run that passes
// counts even if the deadline went by meanwhile, since the result is looked at before the clock.
Status wait_for_healthcheck(const Podman& podman, const std::string& container, const ImageHealthcheck& check,
                            std::chrono::seconds timeout) {
    say("Waiting for the image's HEALTHCHECK to pass: " + check.test);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto started = Clock::now();
        const auto run_end = run_deadline(check, deadline);
        HealthcheckRun run = podman.run_healthcheck(container, run_end);
        if (run.healthy) return {};
        if (run.timed_out) {
            const auto allowed = std::chrono::ceil<std::chrono::seconds>(run_end - started).count();
            run.seen = "it was still running after " + std::to_string(allowed) + " s and was stopped" +
                       (run.seen.empty() ? "" : " (" + run.seen + ")");
        }
        // Looked at after each failed run, so a crashed app ends the wait at once with its real
        // cause instead of using up the timeout.
        if (has_stopped(podman, container)) return stopped(container);
        if (Clock::now() >= deadline)
            return Error::message("The container " + container + " did not pass its image's HEALTHCHECK (" +
                                  check.test + ") within " + std::to_string(timeout.count()) +
                                  " s; its last run: " + run.seen);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::string port_list(std::vector<std::uint16_t> ports) {
    // std::unique drops only neighbouring duplicates, hence the sort: 8080, 3000, 8080 becomes
    // "3000, 8080". A port can come twice when an app listens on it over both IPv4 and IPv6.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    std::vector<std::string> texts;
    for (std::uint16_t port : ports) texts.push_back(std::to_string(port));
    return join(texts, ", ");
}

// Why nothing answered on the published port, from what the container
// itself listens on: an app on another port, or on the container's own
// loopback, which the published port does not reach, is the common cause.
std::string listening_hint(const Podman& podman, const std::string& container, std::uint16_t port) {
    const std::string p = std::to_string(port);
    const std::string question = "is the app listening on 0.0.0.0:" + p + "? see --port";
    auto pid = podman.main_pid(container);
    // The hint is an extra to a failure already found, so when the process or its sockets cannot
    // be read it falls back to the general question rather than returning an error.
    if (!pid) return question;
    auto sockets = platform::listening_tcp_sockets_of(*pid);
    if (!sockets) return question;
    bool open_on_port = false;
    bool loopback_on_port = false;
    std::vector<std::uint16_t> others;
    for (const platform::ListeningSocket& socket : *sockets) {
        if (socket.port == port)
            (socket.loopback ? loopback_on_port : open_on_port) = true;
        else if (!socket.loopback)
            others.push_back(socket.port);
    }
    // Tested before the loopback case because a port can have both kinds of socket, and one that
    // is reachable from outside rules out the loopback explanation.
    if (open_on_port) return "the app listens on port " + p + " but gave no HTTP answer there";
    if (loopback_on_port)
        return "the app listens on port " + p +
               " of the container's own loopback only, which the published port does not reach: make it "
               "listen on 0.0.0.0:" +
               p;
    // For example, with 8080 expected and the app on 3000, the message says that nothing listens
    // on port 8080 and names port 3000, which points to --port.
    if (!others.empty())
        return "nothing listens on port " + p + " in the container, the app listens on " +
               (others.size() == 1 ? "port " : "ports ") + port_list(others) + ": " + question;
    return "nothing listens on a TCP port in the container: " + question;
}

Status wait_for_http(const Podman& podman, const std::string& container, std::uint16_t host_port,
                     std::uint16_t container_port, const std::string& host, std::chrono::seconds timeout) {
    say("Waiting for the container to answer on 127.0.0.1:" + std::to_string(host_port));
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Answer last = ask(host_port, host);
        if (is_success(last)) return {};
        // Asked only after a failed request, so a container that answers is not inspected at all.
        if (has_stopped(podman, container)) return stopped(container);
        if (Clock::now() >= deadline) {
            std::string failure = "The container " + container + " did not answer with success within " +
                                  std::to_string(timeout.count()) + " s to GET / with Host " + host +
                                  " (last: " + last.seen + ")";
            // An HTTP answer, even an error, shows the app is where it should be.
            if (last.status == 0) failure += "; " + listening_hint(podman, container, container_port);
            return Error::message(failure);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace

Status wait_until_healthy(const Podman& podman, const std::string& container, std::uint16_t host_port,
                          std::uint16_t container_port, const std::string& host,
                          std::chrono::seconds timeout) {
    // Two layers: the outer result fails when podman could not be asked, and the optional inside
    // is empty when the image has no healthcheck. With a healthcheck, the ports and the host play
    // no part in the wait.
    auto check = podman.healthcheck(container);
    if (!check) return std::move(check).error();
    if (*check) return wait_for_healthcheck(podman, container, **check, timeout);
    return wait_for_http(podman, container, host_port, container_port, host, timeout);
}

// Expects a container that already answers, because its own reply is what the proxy's is measured
// against.
Status wait_until_routed(std::uint16_t proxy_port, std::uint16_t host_port, const std::string& domain,
                         std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // caddy answers a public domain's plain HTTP with a redirect to HTTPS,
    // whose certificate may not exist yet: that redirect is its route.
    const bool redirected = !site_address(domain).starts_with("http://");
    for (;;) {
        // An application may answer "/" with anything (an API with a 404):
        // the route is there when the proxy answers as the container does.
        const Answer direct = ask(host_port, domain);
        const Answer proxied = ask(proxy_port, domain);
        // Gateway errors are what a proxy itself gives when it cannot reach the app, so they prove
        // no route even if the container answers with the same status. A 404 from both means
        // routed; a 503 from both keeps the wait going.
        const bool proxy_error = proxied.status == 502 || proxied.status == 503 || proxied.status == 504;
        // The test for 0 matters: if neither side answered, both statuses would be 0 and would
        // look like a match.
        if (proxied.status != 0 && proxied.status == direct.status && !proxy_error) return {};
        if (redirected && proxied.status == 308) return {};
        if (Clock::now() >= deadline)
            return Error::message("The proxy does not send " + domain + " to the new container (last: " +
                                  proxied.seen + ", the container itself: " + direct.seen + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace wrenlift
