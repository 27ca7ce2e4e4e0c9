/*
 * Reads back from site files which project has which domain. The parsing is left to
 * parse_site_route, and a file that yields no domain is passed over.
 */
#include "server/proxy/site_domain.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/files.hpp"
#include "server/proxy/site_route.hpp"

namespace wrenlift {

std::optional<std::string> site_domain(std::string_view site) {
    auto route = parse_site_route(site);
    if (!route) return std::nullopt;
    std::string& domain = route->domain;
    // Domain names ignore case, so one spelling lets callers compare the results directly.
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return std::move(domain);
}

std::vector<RoutedDomain> routed_domains(const std::filesystem::path& sites_directory) {
    std::vector<RoutedDomain> routed;
    std::error_code ec;
    // A directory that cannot be opened sets the error code and the loop never starts, giving an
    // empty list.
    for (std::filesystem::directory_iterator it(sites_directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".caddy") continue;
        auto text = platform::read_file(path);
        if (!text) continue;
        if (auto domain = site_domain(*text)) routed.push_back({path.stem().string(), *domain});
    }
    // Directory iteration has no set order; sorting by project makes the result repeatable.
    std::sort(routed.begin(), routed.end(),
              [](const RoutedDomain& a, const RoutedDomain& b) { return a.project < b.project; });
    return routed;
}

}  // namespace wrenlift
