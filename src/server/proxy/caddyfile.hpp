// The reverse proxy's configuration as text: one site per deployed domain,
// each in a file of its own that the server's own Caddyfile imports, so that
// whatever starts or reloads caddy from that file serves the same routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace wrenlift {

struct ProxySettings {
    std::string admin_address = "127.0.0.1:2019";  // host:port of the admin API
    std::uint16_t http_port = 80;
    // The file caddy is started and reloaded from: Debian's caddy.service
    // reads this one.
    std::filesystem::path caddyfile = "/etc/caddy/Caddyfile";
};

// Local names and addresses cannot get a public certificate: they are served
// over plain HTTP. Every other domain gets the proxy's automatic HTTPS. The
// address is lower-case, whatever the case of the domain.
std::string site_address(std::string_view domain);

// The site that sends the domain's requests to the container's port on
// loopback.
std::string site_block(std::string_view domain, std::uint16_t upstream_port);

// The line that brings every site file of the folder into a Caddyfile. The
// path is absolute: a relative one would be read from caddy's working
// directory by one way of loading and from the file's folder by another.
std::string import_line(const std::filesystem::path& sites_directory);

// The Caddyfile with the import line in it: unchanged when some line already
// is that line (whitespace around it aside), else with the line added at the
// end. Every other byte stays as it was.
std::string with_import_line(std::string_view caddyfile, std::string_view line);

// The Caddyfile with each line that is `from` (whitespace around it aside)
// replaced by `to`, or with `to` added when none is: the same configuration
// reading its sites from another folder.
std::string with_import_replaced(std::string_view caddyfile, std::string_view from, std::string_view to);

// What caddy says about a configuration it refused: its own "Error: " line
// when it printed one, else all it printed.
std::string caddy_refusal(std::string_view output);

}  // namespace wrenlift
