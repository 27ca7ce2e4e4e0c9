// What a project's site file routes where, read back from the file: the
// route on disk is what the proxy serves, so it is what tells which release
// is really live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenlift {

struct SiteRoute {
    std::string domain;                          // without the "http://" a local name gets
    std::optional<std::uint16_t> upstream_port;  // the loopback port requests are sent to

    bool operator==(const SiteRoute&) const = default;
};

// Nothing when the text names no site address.
std::optional<SiteRoute> parse_site_route(std::string_view site);

}  // namespace wrenlift
