/*
 * Derives the paths of a project's database state from the host's state root, and reads and writes
 * the files there. The path functions touch nothing on disk. Reading tells an absent file from a
 * damaged one, and writing makes the folder private before the content lands in it.
 */
#include "server/database/state_files.hpp"

#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "server/database/database_commands.hpp"

namespace wrenlift::database_files {
namespace fs = std::filesystem;

fs::path state_dir(const DatabaseHost& host, const std::string& project) {
    return host.state_root / "databases" / project;
}

fs::path credentials_file(const DatabaseHost& host, const std::string& project, DatabaseType type) {
    // The type's name is part of the file name, so a project with two types keeps separate
    // credentials for each.
    return state_dir(host, project) / (std::string(traits_of(type).name) + ".credentials");
}

fs::path pending_file(const DatabaseHost& host, const std::string& project, DatabaseType type) {
    return state_dir(host, project) / (std::string(traits_of(type).name) + ".pending");
}

fs::path redis_config_file(const DatabaseHost& host, const std::string& project) {
    return state_dir(host, project) / "redis.conf";
}

Result<std::optional<DatabaseCredentials>> read_stored(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<DatabaseCredentials>();
    auto text = platform::read_file(path);
    if (!text) return std::move(text).error();
    auto parsed = parse_credentials(*text);
    // The parser sees only the text, so the path is added here to tell which file is damaged.
    if (!parsed) return Error::message(parsed.error().text() + " (" + display_path(path) + ")");
    return std::optional<DatabaseCredentials>(std::move(*parsed));
}

namespace {

Status make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Set on each call, so a folder that already existed is brought back to owner-only too.
    // Parents created on the way keep their default permissions.
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Error::os(ec);
    return {};
}

}  // namespace

// The file is root-only too, in case the folder's permissions are ever
// loosened by hand.
Status write_private_file(const fs::path& path, std::string_view content) {
    if (auto made = make_private_dir(path.parent_path()); !made) return made;
    if (auto written = platform::write_file_atomically(path, content); !written) return written;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return Error::os(ec);
    return {};
}

std::string removal_commands(const DatabaseHost& host, const std::string& project, DatabaseType type) {
    std::string podman = "podman";
    for (const std::string& arg : podman_global_args(host.podman)) podman += " " + arg;
    const fs::path dir = state_dir(host, project);
    const std::string kind(traits_of(type).name);
    std::string files = path_text(dir / (kind + ".credentials")) + " " + path_text(dir / (kind + ".pending"));
    if (type == DatabaseType::redis) files += " " + path_text(redis_config_file(host, project));
    // The container goes first because podman refuses to remove a volume a container still uses.
    // Joined with &&, a failed step leaves the credentials files in place, beside data that may
    // still need them.
    return podman + " rm --force " + database_container_name(project, type) + " && " + podman +
           " volume rm " + database_volume_name(project, type) + " && rm -f " + files;
}

fs::path latest_file(const DatabaseHost& host, const std::string& project) {
    return state_dir(host, project) / "latest";
}

}  // namespace wrenlift::database_files
