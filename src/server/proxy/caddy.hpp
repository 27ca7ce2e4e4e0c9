// The running proxy: the agent's site files, the server's Caddyfile that
// imports them, and the reload through caddy's admin API, which swaps the
// routes without dropping connections.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {

class Caddy {
public:
    using Warn = std::function<void(std::string_view line)>;

    // Site files live in `directory`/sites, one per project, and are checked
    // in `directory`/staging before they go there. `warn` gets what the user
    // must hear of (a site file moved aside).
    Caddy(ProxySettings settings, std::filesystem::path directory, Warn warn)
        : settings_(std::move(settings)), directory_(std::move(directory)), warn_(std::move(warn)) {}

    // The project's current site, if it has one.
    std::optional<std::string> site(const std::string& project) const;
    // Writes (or, with none, removes) the project's site file and loads the
    // server's Caddyfile, which imports it. A new site is checked by caddy
    // first, together with the owner's sites and the other projects', and
    // only enters sites/ once caddy accepts it; when the load is refused the
    // project's previous site is put back.
    Status set_site(const std::string& project, const std::optional<std::string>& site) const;
    // Loads the server's Caddyfile into caddy: what is live is what a restart
    // of caddy would load.
    Status reload() const;
    std::filesystem::path site_path(const std::string& project) const;

    // Each of set_site and reload, when caddy refuses the sites together,
    // checks every site file on its own with the owner's Caddyfile and moves
    // each one caddy refuses out of the import (see refused_site.hpp), with
    // a warning, then tries again: one damaged file cannot keep every other
    // project, and the owner's sites, from being served. The owner's file is
    // never changed, and when caddy refuses it without any site nothing is
    // moved.

private:
    struct StagedSite {
        std::string file_name;
        std::string text;
    };

    Status prepare_directories() const;
    // Checks the owner's Caddyfile importing these sites in place of the
    // sites folder, staged in a folder of that name.
    Status check_staged(const std::string& name, const std::vector<StagedSite>& sites) const;
    // The same check, telling caddy's refusal from a failure to ask it.
    Result<std::optional<std::string>> staged_refusal(const std::string& name,
                                                      const std::vector<StagedSite>& sites) const;
    Result<std::vector<std::filesystem::path>> site_files() const;
    Status check_with_site(const std::string& project, const std::string& site) const;
    // Whether a site was moved aside.
    Result<bool> set_aside_refused_sites(const std::string& staging_name) const;
    Status load() const;
    // reload(), with the sites checked in a staging folder of that name.
    Status reload_for(const std::string& staging_name) const;
    Status replace_site(const std::string& project, const std::optional<std::string>& site) const;

    ProxySettings settings_;
    std::filesystem::path directory_;
    Warn warn_;
};

}  // namespace wrenlift
