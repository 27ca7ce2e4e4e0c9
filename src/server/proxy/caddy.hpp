// The running proxy: its configuration file on disk and the reload through
// its admin API, which swaps the routes without dropping connections.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {

class Caddy {
public:
    // Site files live in `directory`/sites, one per project; the assembled
    // configuration is `directory`/Caddyfile.
    Caddy(ProxySettings settings, std::filesystem::path directory)
        : settings_(std::move(settings)), directory_(std::move(directory)) {}

    // The project's current site, if it has one.
    std::optional<std::string> site(const std::string& project) const;
    // Writes (or, with none, removes) the project's site file, then
    // assembles the whole configuration and loads it.
    Status set_site(const std::string& project, const std::optional<std::string>& site) const;
    Status reload() const;

private:
    std::filesystem::path site_path(const std::string& project) const;

    ProxySettings settings_;
    std::filesystem::path directory_;
};

}  // namespace wrenlift
