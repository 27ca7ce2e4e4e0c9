#include "server/proxy/caddyfile.hpp"

#include <algorithm>
#include <cctype>

namespace wrenlift {
namespace {

constexpr std::string_view private_suffixes[] = {"localhost", "test",    "internal", "local",
                                                 "home.arpa", "example", "invalid",  "lan"};

// The name is the suffix or ends in "." and the suffix.
bool has_suffix(std::string_view name, std::string_view suffix) {
    if (name == suffix) return true;
    return name.size() > suffix.size() && name.ends_with(suffix) &&
           name[name.size() - suffix.size() - 1] == '.';
}

bool is_ipv4(std::string_view text) {
    int dots = 0;
    bool digit = false;
    for (char c : text) {
        if (c == '.') {
            if (!digit) return false;
            ++dots;
            digit = false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            digit = true;
        } else {
            return false;
        }
    }
    return dots == 3 && digit;
}

}  // namespace

std::string site_address(std::string_view domain) {
    std::string name(domain);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // A name of one label, or under a suffix set aside for private and
    // test networks, has no public suffix that a certificate could be
    // issued under.
    const bool local = name.find('.') == std::string::npos || is_ipv4(name) ||
                       std::any_of(std::begin(private_suffixes), std::end(private_suffixes),
                                   [&](std::string_view suffix) { return has_suffix(name, suffix); });
    return (local ? "http://" : "") + name;
}

std::string site_block(std::string_view domain, std::uint16_t upstream_port) {
    return site_address(domain) + " {\n\treverse_proxy 127.0.0.1:" + std::to_string(upstream_port) + "\n}\n";
}

std::string assemble_caddyfile(const ProxySettings& settings, const std::vector<std::string>& sites) {
    // skip_install_trust: the proxy must never add its own authority to the
    // system's trust store on a server it was merely asked to route on.
    std::string text = "{\n\tadmin " + settings.admin_address + "\n\thttp_port " +
                       std::to_string(settings.http_port) + "\n\tskip_install_trust\n}\n";
    for (const std::string& site : sites) text += "\n" + site;
    text +=
        "\n:" + std::to_string(settings.http_port) + " {\n\trespond \"No site is deployed here\" 404\n}\n";
    return text;
}

}  // namespace wrenlift
