/*
 * Talks to caddy over HTTP at the configured admin address. Both calls build their request with
 * admin_request, then tell two failures apart: no response at all, which not_answering turns into
 * advice to start caddy, and a response with a status other than 200, which is reported with its
 * number. Only load_caddyfile changes anything in caddy; check_admin_api just reads.
 */
#include "server/proxy/admin_api.hpp"

#include <charconv>
#include <system_error>

#include "base/text.hpp"
#include "platform/loopback_http.hpp"

namespace wrenlift {
namespace {

Result<platform::HttpRequest> admin_request(const std::string& admin_address) {
    // The last colon separates the port, so colons within the address itself do not matter.
    std::size_t colon = admin_address.rfind(':');
    platform::HttpRequest request;
    if (colon == std::string::npos)
        return Error::message("The proxy's admin address has no port: " + admin_address);
    request.address = admin_address.substr(0, colon);
    if (request.address == "localhost" || request.address.empty()) request.address = "127.0.0.1";
    std::string_view digits = std::string_view(admin_address).substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), request.port);
    // Rejects an empty port, trailing characters and a number that does not fit the port's type.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return Error::message("The proxy's admin address has no port: " + admin_address);
    return request;
}

// Keeps the transport's own error in brackets, since a refused connection and a timeout call for
// different steps.
Error not_answering(const ProxySettings& settings, const Error& error) {
    return Error::message("caddy does not answer on its admin address " + settings.admin_address + " (" +
                          error.text() + "): start it with systemctl enable --now caddy");
}

}  // namespace

Status load_caddyfile(const ProxySettings& settings, const std::string& text) {
    auto request = admin_request(settings.admin_address);
    if (!request) return std::move(request).error();
    request->method = "POST";
    request->target = "/load";
    // Tells caddy to adapt the body from Caddyfile syntax; without it the endpoint expects JSON.
    request->headers = {{"Content-Type", "text/caddyfile"}};
    request->body = text;
    request->timeout = std::chrono::seconds(30);
    auto response = platform::http_request(*request);
    if (!response) return not_answering(settings, response.error());
    // Caddy explains a refusal in the response body, so it is passed on, trimmed of surrounding
    // blank space.
    if (response->status != 200)
        return Error::message("The proxy refused the new configuration (HTTP " +
                              std::to_string(response->status) + "): " + std::string(trim(response->body)));
    return {};
}

// Asks for the running configuration and looks at the status alone; the body is not examined.
Status check_admin_api(const ProxySettings& settings) {
    auto request = admin_request(settings.admin_address);
    if (!request) return std::move(request).error();
    request->target = "/config/";
    auto response = platform::http_request(*request);
    if (!response) return not_answering(settings, response.error());
    // Something is listening here, so advice to start caddy would mislead: another program may
    // hold the port.
    if (response->status != 200)
        return Error::message("Something other than caddy's admin API answers on " + settings.admin_address +
                              " (HTTP " + std::to_string(response->status) + ")");
    return {};
}

}  // namespace wrenlift
