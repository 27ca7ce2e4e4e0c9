/*
 * Builds and edits Caddyfile text in memory; nothing here touches the disk. A site's text comes
 * from site_block, which takes its address from site_address, and the import line that brings such
 * sites in is placed by with_import_line, which leaves the adding to with_import_replaced. Both
 * compare the sought line with trimmed lines of the file, so it must be passed without surrounding
 * whitespace.
 */
#include "server/proxy/caddyfile.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace wrenlift {
namespace {

constexpr std::string_view private_suffixes[] = {"localhost", "test",    "internal", "local",
                                                 "home.arpa", "example", "invalid",  "lan"};

// The name is the suffix or ends in "." and the suffix.
bool has_suffix(std::string_view name, std::string_view suffix) {
    // The dot is required so that "my.test" falls under "test" and "mytest" does not; the size
    // comparison keeps the index before the suffix in range.
    if (name == suffix) return true;
    return name.size() > suffix.size() && name.ends_with(suffix) &&
           name[name.size() - suffix.size() - 1] == '.';
}

// The digit flag is cleared at each dot, so "1..2.3" fails at the second dot and "1.2.3." at the
// end.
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
        // The line includes its break, so copying it unchanged keeps the file's bytes; the last
        // line may have none.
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
        // A last line without a break gets one first, or the new line would run on from it: "a"
        // becomes "a", then the import.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text.append(to).append("\n");
    }
    return text;
}

std::string with_import_line(std::string_view caddyfile, std::string_view line) {
    bool found = false;
    for_each_line(caddyfile, [&](std::string_view existing) { found = found || trim(existing) == line; });
    if (found) return std::string(caddyfile);
    // No line matched above, so this call finds none either and adds the line at the end.
    return with_import_replaced(caddyfile, line, line);
}

std::string caddy_refusal(std::string_view output) {
    constexpr std::string_view prefix = "Error: ";
    std::string refusal;
    for_each_line(output, [&](std::string_view line) {
        // Each match overwrites the one before, so the last "Error: " line is the one reported.
        if (line.substr(0, prefix.size()) == prefix) refusal = trim(line.substr(prefix.size()));
    });
    if (refusal.empty()) refusal = trim(output);
    return refusal;
}

}  // namespace wrenlift
