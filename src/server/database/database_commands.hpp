// The podman calls that run, probe and change a project's database, kept
// apart from running them so that what the agent asks of podman can be read
// and checked on its own. Secrets travel in podman's environment and are
// named with a bare `--env NAME`, so that they never show in a process list;
// only Redis's password is on its command line, where the image reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/database/credentials.hpp"
#include "server/database/database_type.hpp"

namespace wrenlift {

// "{project}-{type}", "{project}-{type}-data", "wrenlift-{project}".
std::string database_container_name(const std::string& project, DatabaseType type);
std::string database_volume_name(const std::string& project, DatabaseType type);
std::string project_network_name(const std::string& project);

// The label that marks a project's database containers, apart from the
// app's own: a cleanup of the app's releases never reaches them.
inline constexpr const char* database_label = "wrenlift.database";

struct PodmanCall {
    std::vector<std::string> args;  // after podman's global options
    std::vector<std::string> env;   // "NAME=value" for podman's own environment
};

struct DatabaseContainer {
    std::string project;
    DatabaseType type = DatabaseType::postgres;
    std::string image;
    std::optional<std::uint16_t> host_port;  // none: any free port, on 127.0.0.1 too
    std::optional<std::uint64_t> open_files;
    std::optional<std::uint64_t> processes;
    bool pull_never = false;
    // Its fixed address on the project's network: the app's hosts file names it.
    std::optional<std::string> address;
};

PodmanCall database_run_call(const DatabaseContainer& container, const DatabaseCredentials& credentials);

// A real login with the credentials, through the image's own client, that
// prints `login_probe_answer` exactly when it got in: a server that only
// answers (or refuses the login) does not count.
PodmanCall login_probe_call(DatabaseType type, const std::string& container,
                            const DatabaseCredentials& credentials);
std::string_view login_probe_answer(DatabaseType type);

// SQL run inside the container with the image's client, logged in as `login`
// (PostgreSQL: its user, MySQL: root); its rows printed bare.
PodmanCall sql_call(DatabaseType type, const std::string& container, const DatabaseCredentials& login,
                    const std::string& sql);

// Literals and names quoted for each server's SQL.
std::string postgres_literal(std::string_view text);
std::string mysql_literal(std::string_view text);

// PostgreSQL: whether the role exists, then create or alter it, then the
// database when missing; the owner of a database keeps its rights.
std::string postgres_role_exists_sql(const DatabaseCredentials& wanted);
std::string postgres_set_role_sql(const DatabaseCredentials& wanted, bool exists);
std::string postgres_database_exists_sql(const DatabaseCredentials& wanted);
std::string postgres_create_database_sql(const DatabaseCredentials& wanted);
// MySQL: the user with its password, the database and the user's rights on it.
std::string mysql_apply_sql(const DatabaseCredentials& wanted);

}  // namespace wrenlift
