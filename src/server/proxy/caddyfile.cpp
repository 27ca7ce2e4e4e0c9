#include "server/proxy/caddyfile.hpp"

#include <cctype>

#include "base/text.hpp"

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

std::string import_line(const std::filesystem::path& sites_directory) {
    return "import " + path_text(sites_directory / "*.caddy");
}

std::string with_import_replaced(std::string_view caddyfile, std::string_view from, std::string_view to) {
    std::string text;
    text.reserve(caddyfile.size() + to.size() + 1);
    bool found = false;
    std::string_view rest = caddyfile;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        std::string_view line = rest.substr(0, length);
        if (trim(line) == from) {
            found = true;
            // The line's own break, "\n" or "\r\n", stays as the owner wrote it.
            std::size_t content_end = line.find_last_not_of("\r\n") + 1;
            text.append(to).append(line.substr(content_end));
        } else {
            text.append(line);
        }
        rest.remove_prefix(length);
    }
    if (!found) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text.append(to).append("\n");
    }
    return text;
}

std::string with_import_line(std::string_view caddyfile, std::string_view line) {
    bool found = false;
    for_each_line(caddyfile, [&](std::string_view existing) { found = found || trim(existing) == line; });
    if (found) return std::string(caddyfile);
    return with_import_replaced(caddyfile, line, line);
}

std::string caddy_refusal(std::string_view output) {
    constexpr std::string_view prefix = "Error: ";
    std::string refusal;
    for_each_line(output, [&](std::string_view line) {
        if (line.substr(0, prefix.size()) == prefix) refusal = trim(line.substr(prefix.size()));
    });
    if (refusal.empty()) refusal = trim(output);
    return refusal;
}

}  // namespace wrenlift
