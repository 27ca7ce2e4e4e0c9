#include "server/proxy/caddy.hpp"

#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "server/proxy/admin_api.hpp"
#include "server/proxy/config_check.hpp"
#include "server/proxy/server_caddyfile.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view site_suffix = ".caddy";

// caddy runs as its own user: it must be able to read every site file and
// the folders on the way, whatever creation mask this process has.
constexpr auto folder_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
constexpr auto site_mode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

Status set_mode(const fs::path& path, fs::perms mode, fs::perm_options how = fs::perm_options::replace) {
    std::error_code ec;
    fs::permissions(path, mode, how, ec);
    if (ec) return Error::os(ec);
    return {};
}

// Readable by all before it takes its name: another project's push may have
// caddy read the folder at any moment, and the name "*.caddy.new" is not
// one it imports.
Status write_readable(const fs::path& path, std::string_view text) {
    fs::path unnamed = path;
    unnamed += ".new";
    Status written = platform::write_file_atomically(unnamed, text);
    if (written) written = set_mode(unnamed, site_mode);
    if (written) written = platform::rename_replacing(unnamed, path);
    if (!written) {
        std::error_code ec;
        fs::remove(unnamed, ec);
    }
    return written;
}

// Removes the folder and all in it when the check is over, whatever its
// outcome: a staged site never stays where a later check would read it.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

fs::path Caddy::site_path(const std::string& project) const {
    return directory_ / "sites" / (project + std::string(site_suffix));
}

std::optional<std::string> Caddy::site(const std::string& project) const {
    auto text = platform::read_file(site_path(project));
    if (!text) return std::nullopt;
    return std::move(*text);
}

Status Caddy::prepare_directories() const {
    std::error_code ec;
    fs::create_directories(directory_ / "sites", ec);
    if (ec) return Error::os(ec);
    // The state root holds more than the sites: caddy only needs to pass
    // through it.
    if (directory_.has_parent_path()) {
        auto passable = set_mode(directory_.parent_path(), fs::perms::group_exec | fs::perms::others_exec,
                                 fs::perm_options::add);
        if (!passable) return passable;
    }
    for (const fs::path& folder : {directory_, directory_ / "sites"})
        if (auto set = set_mode(folder, folder_mode); !set) return set;
    // The whole configuration an earlier version of the agent kept here is
    // no longer read by anything.
    fs::remove(directory_ / "Caddyfile", ec);
    return {};
}

Status Caddy::check_with_site(const std::string& project, const std::string& site) const {
    std::error_code ec;
    fs::create_directories(directory_ / "staging", ec);
    if (ec) return Error::os(ec);
    if (auto set = set_mode(directory_ / "staging", folder_mode); !set) return set;
    // One folder per project: pushes of different projects run at once.
    StagingFolder staging(directory_ / "staging" / project);
    fs::remove_all(staging.path(), ec);
    fs::create_directory(staging.path(), ec);
    if (ec) return Error::os(ec);
    if (auto set = set_mode(staging.path(), folder_mode); !set) return set;

    // The sites as they will be: every other project's as it is, this one's
    // new.
    const std::string own_name = project + std::string(site_suffix);
    for (fs::directory_iterator it(directory_ / "sites", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (file.extension() != site_suffix || file.filename() == own_name) continue;
        auto text = platform::read_file(file);
        if (!text) return std::move(text).error();
        if (auto written = write_readable(staging.path() / file.filename(), *text); !written) return written;
    }
    if (ec) return Error::os(ec);
    if (auto written = write_readable(staging.path() / own_name, site); !written) return written;

    auto owners = read_server_caddyfile(settings_.caddyfile);
    if (!owners) return std::move(owners).error();
    const std::string candidate = with_import_replaced(
        owners->value_or(""), import_line(directory_ / "sites"), import_line(staging.path()));
    const fs::path candidate_file = staging.path() / "Caddyfile";
    if (auto written = write_readable(candidate_file, candidate); !written) return written;
    return check_caddyfile(candidate_file);
}

Status Caddy::replace_site(const std::string& project, const std::optional<std::string>& site) const {
    if (site) return write_readable(site_path(project), *site);
    std::error_code ec;
    fs::remove(site_path(project), ec);
    if (ec) return Error::os(ec);
    return {};
}

Status Caddy::set_site(const std::string& project, const std::optional<std::string>& site) const {
    if (auto prepared = prepare_directories(); !prepared) return prepared;
    if (site) {
        if (auto checked = check_with_site(project, *site); !checked) return checked;
        if (auto imported = ensure_import_line(settings_.caddyfile, import_line(directory_ / "sites"));
            !imported)
            return imported;
    }
    const std::optional<std::string> previous = this->site(project);
    if (auto replaced = replace_site(project, site); !replaced) return replaced;
    auto loaded = reload();
    if (!loaded) {
        // Caddy kept its running configuration; the files must say the same,
        // or its next start would not.
        if (replace_site(project, previous)) (void)reload();
    }
    return loaded;
}

Status Caddy::reload() const {
    auto text = read_server_caddyfile(settings_.caddyfile);
    if (!text) return std::move(text).error();
    if (!*text)
        return Error::message("There is no " + display_path(settings_.caddyfile) +
                              " to load into caddy: install the package caddy (apt-get install caddy)");
    return load_caddyfile(settings_, **text);
}

}  // namespace wrenlift
