// A project's database beside its app: found or made (network, volume,
// container), waited for until it takes a real login, its credentials
// brought in line with what the push asks, and the app told how to reach it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "server/container/podman_args.hpp"
#include "server/database/credentials.hpp"
#include "server/database/database_commands.hpp"
#include "server/database/database_host.hpp"
#include "server/database/database_settings.hpp"
#include "server/database/database_type.hpp"

namespace wrenlift {

struct DatabaseRequest {
    std::string project;
    DatabaseType type = DatabaseType::postgres;
    std::optional<std::uint16_t> port;  // --db-port: the host port on 127.0.0.1, when free
    CredentialOptions credentials;
    // The app's ulimits, which the database gets too.
    std::optional<std::uint64_t> open_files;
    std::optional<std::uint64_t> processes;
};

// The checks a push makes on the database options before anything changes:
// options without --db, and an unknown type, are refused naming the types;
// a user, name or password that could not be used is refused too.
struct DatabaseOptions {
    std::optional<std::string> type;
    std::optional<std::uint16_t> port;
    CredentialOptions credentials;
};
Result<std::optional<DatabaseType>> check_database_options(const DatabaseOptions& options,
                                                           const std::string& project);

// The project's database, ready for the app. Everything this provisioning
// made (container, volume, network, credentials) is removed again, and each
// change it made to the credentials the database takes is undone, when the
// object goes away uncommitted: a push that fails later leaves the server as
// it found it, and the release still live keeps logging in. Credentials
// this push brings in are recorded as pending before anything is made or
// changed, so that a push killed half way leaves what a later one can go on
// from; commit() records them as the project's and retires the old ones.
class ProvisionedDatabase {
public:
    ProvisionedDatabase(const ProvisionedDatabase&) = delete;
    ProvisionedDatabase& operator=(const ProvisionedDatabase&) = delete;
    ~ProvisionedDatabase();

    DatabaseType type() const { return type_; }
    // The network the app's container must join to reach the database by name.
    const std::string& network() const { return network_; }
    // The database's name and its address on the network, for the app's
    // hosts file: the app finds it even while podman's DNS reloads.
    Result<std::pair<std::string, std::string>> app_host() const;
    // Writes the app's variables to an env file of the database's (root-only)
    // state folder, leaving out what the project's env file already sets.
    Result<std::filesystem::path> app_env_file(const std::filesystem::path& project_env_file) const;
    // Once the new release is live. What cannot be finished is said: the
    // release is live either way.
    void commit();

private:
    friend class DatabaseProvisioner;
    ProvisionedDatabase(DatabaseHost host, std::string project, DatabaseType type, Say say)
        : host_(std::move(host)), project_(std::move(project)), type_(type), say_(std::move(say)) {}
    void record_pending(const DatabaseCredentials& credentials);

    DatabaseHost host_;
    std::string project_;
    DatabaseType type_;
    Say say_;
    std::string network_;
    std::optional<std::string> address_;  // the fixed one on the network, when the subnet has one
    std::optional<DatabaseCredentials> stored_;  // the project's, as committed before this push
    DatabaseCredentials current_;                // what the database took before this push changed it
    DatabaseCredentials credentials_;            // what the new release is given
    // Run, last first, when the push fails.
    std::vector<PodmanCall> undo_;
    bool made_network_ = false;
    bool made_volume_ = false;
    bool made_container_ = false;
    bool made_redis_config_ = false;
    bool recorded_pending_ = false;
    bool committed_ = false;
};

Result<std::unique_ptr<ProvisionedDatabase>> provision_database(const DatabaseRequest& request,
                                                                const DatabaseSettings& settings,
                                                                const DatabaseHost& host, const Say& say);

// Brings the firewall rules that keep each project's network to itself in
// line with the project networks that exist (see network_isolation.hpp), and
// where systemd runs makes sure they are loaded again at boot
// (isolation_boot_unit.hpp; a failure of that only says so).
Status sync_network_isolation(const DatabaseHost& host, const Say& say);

// For `rm`: removes the project's database containers and its network, keeps
// the data volumes and credentials, and says the command that deletes them.
// Call it once the app's containers are gone (the network is still theirs).
Status remove_database_containers(const std::string& project, const DatabaseHost& host, const Say& say);

}  // namespace wrenlift
