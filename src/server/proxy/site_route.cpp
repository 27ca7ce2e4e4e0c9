/*
 * Picks the domain and the upstream port out of a site's text with a line scan rather than a full
 * Caddyfile parser. The first line that is neither blank nor a comment must give the address;
 * later lines are searched for the upstream. A missing address means no route, whereas a missing
 * port only leaves that field empty.
 */
#include "server/proxy/site_route.hpp"

#include <charconv>

#include "base/text.hpp"

namespace wrenlift {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Stops at a brace as well as at whitespace, so "a.test{" gives "a.test" and a line starting with
// a brace gives an empty word.
std::string_view first_word(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !is_space(text[end]) && text[end] != '{') ++end;
    return text.substr(start, end - start);
}

std::optional<std::uint16_t> port_after_colon(std::string_view address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = address.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole text after the last colon must be a number from 1 to 65535: "80x" stops early and
    // "70000" overflows the type.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
    return port;
}

}  // namespace

std::optional<SiteRoute> parse_site_route(std::string_view site) {
    SiteRoute route;
    bool found_address = false;
    bool past_address = false;
    for_each_line(site, [&](std::string_view line) {
        const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
        std::string_view word = first_word(line);
        if (blank || (!word.empty() && word.front() == '#')) return;
        // The address is the first thing in a site; a block with none
        // before its brace is no site of ours.
        if (!past_address) {
            past_address = true;
            for (std::string_view scheme : {"http://", "https://"})
                if (word.substr(0, scheme.size()) == scheme) word.remove_prefix(scheme.size());
            route.domain = std::string(word);
            found_address = !route.domain.empty();
            return;
        }
        if (word == "reverse_proxy" && !route.upstream_port) {
            std::string_view rest = line.substr(line.find("reverse_proxy") + 13);
            route.upstream_port = port_after_colon(first_word(rest));
        }
    });
    if (!found_address) return std::nullopt;
    return route;
}

}  // namespace wrenlift
