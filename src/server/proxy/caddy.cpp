#include "server/proxy/caddy.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "server/proxy/admin_api.hpp"
#include "server/proxy/config_check.hpp"
#include "server/proxy/refused_site.hpp"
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

// caddy's words about a staged copy, said of the file itself.
std::string said_of(std::string_view refusal, const fs::path& staged, const fs::path& file) {
    const std::string from = path_text(staged);
    const std::string to = path_text(file);
    std::string said;
    for (std::size_t at = 0;;) {
        const std::size_t found = refusal.find(from, at);
        said.append(
            refusal.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) return said;
        said += to;
        at = found + from.size();
    }
}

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

Status Caddy::check_staged(const std::string& name, const std::vector<StagedSite>& sites) const {
    auto refusal = staged_refusal(name, sites);
    if (!refusal) return std::move(refusal).error();
    if (*refusal) return Error::message("caddy refused the site: " + **refusal);
    return {};
}

Result<std::optional<std::string>> Caddy::staged_refusal(const std::string& name,
                                                         const std::vector<StagedSite>& sites) const {
    std::error_code ec;
    fs::create_directories(directory_ / "staging", ec);
    if (ec) return Error::os(ec);
    if (auto set = set_mode(directory_ / "staging", folder_mode); !set) return std::move(set).error();
    // One folder per project (or reload): pushes of different projects run
    // at once.
    StagingFolder staging(directory_ / "staging" / name);
    fs::remove_all(staging.path(), ec);
    fs::create_directory(staging.path(), ec);
    if (ec) return Error::os(ec);
    if (auto set = set_mode(staging.path(), folder_mode); !set) return std::move(set).error();
    for (const StagedSite& site : sites)
        if (auto written = write_readable(staging.path() / site.file_name, site.text); !written)
            return std::move(written).error();

    auto owners = read_server_caddyfile(settings_.caddyfile);
    if (!owners) return std::move(owners).error();
    const std::string candidate = with_import_replaced(
        owners->value_or(""), import_line(directory_ / "sites"), import_line(staging.path()));
    const fs::path candidate_file = staging.path() / "Caddyfile";
    if (auto written = write_readable(candidate_file, candidate); !written) return std::move(written).error();
    return caddyfile_refusal(candidate_file);
}

Result<std::vector<fs::path>> Caddy::site_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(directory_ / "sites", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == site_suffix) files.push_back(it->path());
    if (ec) return Error::os(ec);
    std::sort(files.begin(), files.end());
    return files;
}

Status Caddy::check_with_site(const std::string& project, const std::string& site) const {
    // The sites as they will be: every other project's as it is, this one's
    // new.
    const std::string own_name = project + std::string(site_suffix);
    auto files = site_files();
    if (!files) return std::move(files).error();
    std::vector<StagedSite> sites;
    for (const fs::path& file : *files) {
        if (file.filename() == own_name) continue;
        auto text = platform::read_file(file);
        if (!text) return std::move(text).error();
        sites.push_back({file.filename().string(), std::move(*text)});
    }
    sites.push_back({own_name, site});
    return check_staged(project, sites);
}

Result<bool> Caddy::set_aside_refused_sites(const std::string& staging_name) const {
    // With the owner's file at fault, every site would look refused: none is
    // moved, and the error stays the owner's to read.
    auto owners = staged_refusal(staging_name, {});
    if (!owners) return std::move(owners).error();
    if (*owners) return false;
    auto files = site_files();
    if (!files) return std::move(files).error();
    bool moved_any = false;
    for (const fs::path& file : *files) {
        auto text = platform::read_file(file);
        // Gone meanwhile: another push moved or removed it.
        if (!text) continue;
        auto refusal = staged_refusal(staging_name, {{file.filename().string(), *text}});
        if (!refusal) return std::move(refusal).error();
        if (!*refusal) continue;
        const fs::path refused = refused_site_path(file, std::chrono::system_clock::now());
        fs::path moved = refused;
        std::error_code ec;
        for (int n = 2; fs::exists(moved, ec); ++n) moved = refused.string() + "-" + std::to_string(n);
        fs::rename(file, moved, ec);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) return Error::os(ec);
        const fs::path staged = directory_ / "staging" / staging_name / file.filename();
        if (warn_) warn_(refused_site_warning(file, moved, said_of(**refusal, staged, file)));
        moved_any = true;
    }
    return moved_any;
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
        Status checked = check_with_site(project, *site);
        if (!checked) {
            // Another project's damaged site must not keep this one out.
            auto moved = set_aside_refused_sites(project);
            if (!moved) return std::move(moved).error();
            if (*moved) checked = check_with_site(project, *site);
        }
        if (!checked) return checked;
        if (auto imported = ensure_import_line(settings_.caddyfile, import_line(directory_ / "sites"));
            !imported)
            return imported;
    }
    const std::optional<std::string> previous = this->site(project);
    if (auto replaced = replace_site(project, site); !replaced) return replaced;
    auto loaded = reload_for(project);
    if (!loaded) {
        // Caddy kept its running configuration; the files must say the same,
        // or its next start would not.
        if (replace_site(project, previous)) (void)reload_for(project);
    }
    return loaded;
}

Status Caddy::reload() const {
    // No project's name starts with '_', and another reload may run at once.
    std::random_device random;
    return reload_for("_reload-" + std::to_string(random()));
}

Status Caddy::reload_for(const std::string& staging_name) const {
    Status loaded = load();
    if (loaded) return loaded;
    // A damaged site file refuses the whole load: set it aside, and the rest
    // goes live (and would after a restart of caddy, which reads the same).
    auto moved = set_aside_refused_sites(staging_name);
    if (!moved || !*moved) return loaded;
    return load();
}

Status Caddy::load() const {
    auto text = read_server_caddyfile(settings_.caddyfile);
    if (!text) return std::move(text).error();
    if (!*text)
        return Error::message("There is no " + display_path(settings_.caddyfile) +
                              " to load into caddy: install the package caddy (apt-get install caddy)");
    return load_caddyfile(settings_, **text);
}

}  // namespace wrenlift
