// The running proxy: the agent's site files, the server's Caddyfile that
// imports them, and the reload through caddy's admin API, which swaps the
// routes without dropping connections.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {

class Caddy {
public:
    // Site files live in `directory`/sites, one per project, and are checked
    // in `directory`/staging before they go there.
    Caddy(ProxySettings settings, std::filesystem::path directory)
        : settings_(std::move(settings)), directory_(std::move(directory)) {}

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

private:
    Status prepare_directories() const;
    Status check_with_site(const std::string& project, const std::string& site) const;
    Status replace_site(const std::string& project, const std::optional<std::string>& site) const;

    ProxySettings settings_;
    std::filesystem::path directory_;
};

}  // namespace wrenlift
