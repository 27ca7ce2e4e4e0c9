#include "server/proxy/caddyfile.hpp"

#include <algorithm>
#include <cctype>

namespace wrenlift {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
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
    bool local = domain == "localhost" || ends_with(domain, ".localhost") || ends_with(domain, ".test") ||
                 ends_with(domain, ".internal") || is_ipv4(domain);
    return (local ? "http://" : "") + std::string(domain);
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
