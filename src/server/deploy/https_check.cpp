/*
 * Polls a newly routed domain with curl through this server's own caddy until an HTTPS request
 * succeeds or the time is up, then prints how it ended. The probe pins the domain to the loopback
 * address, so its result depends on caddy and the certificate and not on DNS. Once the polling has
 * failed, the domain's addresses are compared with the server's to choose the likely reason for
 * the warning.
 */
#include "server/deploy/https_check.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/text.hpp"
#include "platform/host_addresses.hpp"
#include "platform/process.hpp"
#include "server/deploy/output.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds attempt_time{5};
constexpr std::chrono::seconds pause{1};

bool is_loopback(const std::string& address) { return address.starts_with("127.") || address == "::1"; }

// The addresses worth naming: loopback ones only say something when the
// server has no others.
std::vector<std::string> shown_addresses(const std::vector<std::string>& addresses) {
    std::vector<std::string> shown;
    std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(shown),
                 [](const std::string& address) { return !is_loopback(address); });
    // A server with only loopback addresses gets its full list back, so the warning still has
    // something to name.
    return shown.empty() ? addresses : shown;
}

// Picks one of three texts: no address was found, none of those found is this server's, or at
// least one is. Addresses are compared as text, so both lists must write an address the same way
// for it to match.
std::string dns_reason(const HttpsFacts& facts) {
    if (facts.resolved.empty())
        return facts.domain +
               " has no A or AAAA record that this server can find: point its DNS at this server, since the "
               "certificate authority checks the domain through it.";
    const bool points_here =
        std::any_of(facts.resolved.begin(), facts.resolved.end(), [&](const auto& address) {
            return std::find(facts.server_addresses.begin(), facts.server_addresses.end(), address) !=
                   facts.server_addresses.end();
        });
    if (!points_here)
        return facts.domain + " resolves to " + join(facts.resolved, ", ") + ", this server is " +
               join(shown_addresses(facts.server_addresses), ", ") +
               ": point the domain's DNS at this server (unless it reaches this server through that "
               "address).";
    return facts.domain + " resolves to this server (" + join(facts.resolved, ", ") +
           "): check that ports 80 and 443 reach it from outside, since the certificate authority checks the "
           "domain through them.";
}

// Trims before searching, since output that ends in a newline would otherwise give an empty last
// line: "first", newline, "second", newline gives "second". Text without a line break comes back
// whole.
std::string last_line(std::string_view text) {
    text = trim(text);
    const std::size_t end = text.rfind('\n');
    return std::string(end == std::string_view::npos ? text : trim(text.substr(end + 1)));
}

std::string seconds_text(Clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  std::chrono::duration_cast<std::chrono::duration<double>>(elapsed).count());
    return text;
}

}  // namespace

bool is_served_over_https(const std::string& domain) { return !site_address(domain).starts_with("http://"); }

// Leaves out --fail, so curl exits with success on any HTTP status, a 502 too: the probe tests the
// connection and the certificate, not what the app answers.
std::vector<std::string> https_probe_args(const std::string& domain, std::uint16_t port,
                                          std::chrono::seconds max_time) {
    const std::string port_text = std::to_string(port);
    const std::string url = "https://" + domain + (port == 443 ? "" : ":" + port_text) + "/";
    // --disable first: no curlrc of root's may change what is asked.
    return {"--disable",
            "--silent",
            "--show-error",
            "--noproxy",
            "*",
            "--output",
            "/dev/null",
            "--max-time",
            std::to_string(max_time.count()),
            "--resolve",
            domain + ":" + port_text + ":127.0.0.1",
            url};
}

std::string https_not_ready_warning(const HttpsFacts& facts) {
    std::string text = "Warning: https://" + facts.domain + "/ did not answer over HTTPS within " +
                       std::to_string(facts.waited.count()) + " s";
    if (!facts.last_seen.empty()) text += " (" + facts.last_seen + ")";
    text += ", most likely because caddy has no certificate for it yet. " + dns_reason(facts) +
            " caddy keeps trying to obtain the certificate by itself and serves HTTPS once it has one; the "
            "release is live and routed.";
    return text;
}

void report_https_readiness(const std::string& domain, const ServerSettings& settings,
                            Clock::time_point since) {
    if (!platform::is_on_search_path("curl")) {
        say("Warning: HTTPS for " + domain +
            " was not checked: curl is not installed (apt-get install curl)");
        return;
    }
    say("Waiting up to " + std::to_string(settings.https_wait.count()) + " s for caddy to serve " + domain +
        " over HTTPS");
    const auto deadline = Clock::now() + settings.https_wait;
    // Bounded in count as well as time: each attempt takes at least the pause.
    const auto attempts = settings.https_wait / pause + 1;
    std::string last_seen;
    // A wait of 0 s still gives one attempt, as 0 / 1 + 1 is 1; a wait of 30 s gives at most 31,
    // and fewer when the curl runs themselves take long.
    for (auto attempt = attempts; attempt > 0; --attempt) {
        platform::Command curl{"curl", https_probe_args(domain, settings.https_port, attempt_time)};
        auto run = platform::run_captured(std::move(curl));
        if (!run) {
            last_seen = run.error().text();
            break;
        }
        if (run->status.success()) {
            say("HTTPS for " + domain + " is ready: https://" + domain +
                "/ answers with a trusted certificate, " + seconds_text(Clock::now() - since) +
                " s after the switch");
            return;
        }
        last_seen = last_line(run->err);
        // Gives up instead of sleeping when the pause would reach the deadline, so the warning is
        // not held back by a wait that no attempt would follow.
        if (Clock::now() + pause >= deadline) break;
        std::this_thread::sleep_for(pause);
    }
    HttpsFacts facts{domain, settings.https_wait, last_seen, platform::resolved_addresses(domain),
                     platform::interface_addresses()};
    say(https_not_ready_warning(facts));
}

}  // namespace wrenlift
