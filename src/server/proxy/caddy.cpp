#include "server/proxy/caddy.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/loopback_http.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view site_suffix = ".caddy";

Result<platform::HttpRequest> admin_request(const std::string& admin_address) {
    std::size_t colon = admin_address.rfind(':');
    platform::HttpRequest request;
    if (colon == std::string::npos)
        return Error::message("The proxy's admin address has no port: " + admin_address);
    request.address = admin_address.substr(0, colon);
    if (request.address == "localhost" || request.address.empty()) request.address = "127.0.0.1";
    std::string_view digits = std::string_view(admin_address).substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), request.port);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return Error::message("The proxy's admin address has no port: " + admin_address);
    return request;
}

}  // namespace

fs::path Caddy::site_path(const std::string& project) const {
    return directory_ / "sites" / (project + std::string(site_suffix));
}

std::optional<std::string> Caddy::site(const std::string& project) const {
    auto text = platform::read_file(site_path(project));
    if (!text) return std::nullopt;
    return std::move(*text);
}

Status Caddy::set_site(const std::string& project, const std::optional<std::string>& site) const {
    std::error_code ec;
    fs::create_directories(directory_ / "sites", ec);
    if (ec) return Error::os(ec);
    if (site) {
        if (auto written = platform::write_file_atomically(site_path(project), *site); !written)
            return written;
    } else {
        fs::remove(site_path(project), ec);
        if (ec) return Error::os(ec);
    }
    return reload();
}

Status Caddy::reload() const {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(directory_ / "sites", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == site_suffix) files.push_back(it->path());
    if (ec && ec != std::errc::no_such_file_or_directory) return Error::os(ec);
    // Sorted, so that the same sites always make the same configuration.
    std::sort(files.begin(), files.end());
    std::vector<std::string> sites;
    for (const fs::path& file : files) {
        auto text = platform::read_file(file);
        if (!text) return std::move(text).error();
        sites.push_back(std::move(*text));
    }
    const std::string config = assemble_caddyfile(settings_, sites);
    // On disk too, so that a proxy restarted with this file serves the same.
    if (auto written = platform::write_file_atomically(directory_ / "Caddyfile", config); !written)
        return written;

    auto request = admin_request(settings_.admin_address);
    if (!request) return std::move(request).error();
    request->method = "POST";
    request->target = "/load";
    request->headers = {{"Content-Type", "text/caddyfile"}};
    request->body = config;
    request->timeout = std::chrono::seconds(30);
    auto response = platform::http_request(*request);
    if (!response)
        return Error::message("The proxy (caddy) does not answer on its admin address " +
                              settings_.admin_address + ": " + response.error().text() +
                              "; is caddy running?");
    if (response->status != 200)
        return Error::message("The proxy refused the new configuration (HTTP " +
                              std::to_string(response->status) + "): " + std::string(trim(response->body)));
    return {};
}

}  // namespace wrenlift
