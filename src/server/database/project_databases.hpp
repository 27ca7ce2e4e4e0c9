// All the databases of a project that one push wires to its new release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "server/database/database_host.hpp"
#include "server/database/database_settings.hpp"
#include "server/database/provision.hpp"

namespace wrenlift {

// What a push asks of the project's databases: the one its --db names, if
// any, and the app's limits, which every database gets.
struct ProjectDatabaseRequest {
    std::string project;
    std::optional<DatabaseRequest> named;
    std::optional<std::uint64_t> open_files;
    std::optional<std::uint64_t> processes;
};

// Every database of the project for one push: the one the push names, and
// each one an earlier push committed whose container is still there. All of
// them are on the project's one network; the app gets the variables of each,
// and where two set the same name (DATABASE_URL, DB_HOST ...) those of the
// database named last with --db win.
class ProjectDatabases {
public:
    bool empty() const { return databases_.empty(); }
    const std::string& network() const { return databases_.front()->network(); }
    // Each database's name and address, for the app's hosts file.
    Result<std::vector<std::pair<std::string, std::string>>> app_hosts() const;
    // In podman's order: a later file wins.
    Result<std::vector<std::filesystem::path>> app_env_files(
        const std::filesystem::path& project_env_file) const;
    void commit();

private:
    friend Result<std::unique_ptr<ProjectDatabases>> provision_project_databases(
        const ProjectDatabaseRequest& request, const DatabaseSettings& settings, const DatabaseHost& host,
        const Say& say);
    std::filesystem::path state_root_;
    std::string project_;
    std::optional<DatabaseType> named_;
    std::vector<std::unique_ptr<ProvisionedDatabase>> databases_;  // the one whose variables win last
};

// The order of the app's env files, in which a later one wins where two set
// the same name: the databases kept, the one named last with --db (`latest`)
// after the others, and the one this push names at the end.
std::vector<DatabaseType> wiring_order(std::vector<DatabaseType> kept, std::optional<DatabaseType> named,
                                       std::optional<DatabaseType> latest);

Result<std::unique_ptr<ProjectDatabases>> provision_project_databases(const ProjectDatabaseRequest& request,
                                                                      const DatabaseSettings& settings,
                                                                      const DatabaseHost& host,
                                                                      const Say& say);

}  // namespace wrenlift
