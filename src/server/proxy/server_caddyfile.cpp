#include "server/proxy/server_caddyfile.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/system.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr auto readable_by_all =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// A Caddyfile that is a link (to a file kept under version control, say) is
// changed where it leads, so that the link stays.
fs::path real_file(const fs::path& caddyfile) {
    std::error_code ec;
    if (!fs::is_symlink(caddyfile, ec)) return caddyfile;
    fs::path target = fs::canonical(caddyfile, ec);
    return ec ? caddyfile : target;
}

}  // namespace

fs::path caddyfile_backup_path(const fs::path& caddyfile) {
    fs::path backup = caddyfile;
    backup += ".before-wrenlift";
    return backup;
}

Result<std::optional<std::string>> read_server_caddyfile(const fs::path& caddyfile) {
    std::error_code ec;
    if (!fs::exists(caddyfile, ec) && !ec) return std::optional<std::string>();
    auto text = platform::read_file(caddyfile);
    if (!text) return std::move(text).error();
    return std::optional<std::string>(std::move(*text));
}

Status ensure_import_line(const fs::path& caddyfile, const std::string& line) {
    const fs::path file = real_file(caddyfile);
    auto text = read_server_caddyfile(file);
    if (!text) return std::move(text).error();
    const std::string updated = with_import_line(text->value_or(""), line);
    if (*text && updated == **text) return {};

    std::error_code ec;
    if (!*text) {
        if (auto written = platform::write_file_atomically(file, updated); !written) return written;
        fs::permissions(file, readable_by_all, ec);
        if (ec) return Error::os(ec);
        return {};
    }
    auto info = platform::file_info(file);
    if (!info) return std::move(info).error();
    const fs::path backup = caddyfile_backup_path(file);
    if (!fs::exists(backup, ec)) {
        if (auto copied = platform::copy_file_atomically(file, backup); !copied) return copied;
    }
    // Written beside the file and renamed over it: caddy, or an editor, never
    // sees half of it. The new file is this process's until it is given back.
    if (auto written = platform::write_file_atomically(file, updated); !written) return written;
    auto now = platform::file_info(file);
    if (!now) return std::move(now).error();
    if (now->uid != info->uid || now->gid != info->gid)
        return platform::set_owner(file, info->uid, info->gid);
    return {};
}

}  // namespace wrenlift
