#include "local/configure/key_discovery.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

bool skipped_by_name(std::string_view name) {
    return name.ends_with(".pub") || name.ends_with(".known_hosts") || name == "config";
}

bool holds_pem_block(const fs::path& file) {
    auto content = platform::read_file(file);
    if (!content || !is_valid_utf8(*content)) return false;
    std::string_view text = *content;
    std::size_t start = 0;
    while (start < text.size() && std::string_view(" \t\n\v\f\r").find(text[start]) != std::string_view::npos)
        ++start;
    return text.substr(start).starts_with("-----BEGIN");
}

}  // namespace

Result<std::vector<fs::path>> find_private_keys(const fs::path& ssh_dir) {
    std::vector<fs::path> keys;
    std::error_code ec;
    // Whatever keeps the directory's metadata from being read, it has no keys
    // to offer; only a directory that is there but cannot be listed is an error.
    if (auto kind = fs::status(ssh_dir, ec); ec || !fs::exists(kind)) return keys;

    fs::directory_iterator entries(ssh_dir, ec);
    if (ec) return Error::os(ec);
    // A failed step ends the iteration and leaves its error in ec.
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& path = entries->path();
        std::string name = path_text(path.filename());
        if (!is_valid_utf8(name) || skipped_by_name(name)) continue;
        if (holds_pem_block(path)) keys.push_back(path);
    }
    if (ec) return Error::os(ec);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace wrenlift
