// The podman calls that run, probe and change a project's database, kept
// apart from running them so that what the agent asks of podman can be read
// and checked on its own. Secrets travel in podman's environment and are
// named with a bare `--env NAME`, so that they never show in a process list,
// and reach the clients inside the container through their environment or
// standard input, never their arguments (the host's process list shows the
// containers' processes too). Redis reads its password from a configuration
// file the agent writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
    // Redis: the host's configuration file that holds its password.
    std::filesystem::path redis_config;
    // Its fixed address on the project's network: the app's hosts file names it.
    std::optional<std::string> address;
};

// Where Redis finds its configuration file inside its container.
inline constexpr const char* redis_config_in_container = "/usr/local/etc/redis/wrenlift.conf";
// The file's text: the password, and append-only persistence (without it
// Redis keeps only occasional snapshots, and a restart loses what was
// written since the last one).
std::string redis_config_text(const std::string& password);
// A string as Redis's configuration and redis-cli's input read it.
std::string redis_quoted(std::string_view text);

// The numeric user and group of the image's `redis` account, one a line:
// the server reads its configuration only once it runs as that account.
PodmanCall redis_account_call(const DatabaseContainer& container);

// ACL SETUSER default on a running Redis, logged in with `login_password`:
// adds a password beside the others, removes one, or leaves only that one.
enum class RedisPasswordChange { add, remove, only };
PodmanCall redis_password_call(const std::string& container, const std::string& login_password,
                               RedisPasswordChange change, const std::string& password);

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

// What undoes a change a failed push made: the role's or user's previous
// password back, or what the push created dropped. PostgreSQL's stored
// verifier (pg_authid, readable by the superuser the agent logs in as) sets
// the password back exactly without knowing it.
std::string postgres_password_verifier_sql(const std::string& user);
std::string postgres_restore_password_sql(const std::string& user, const std::string& verifier);
std::string postgres_drop_role_sql(const std::string& user);
std::string postgres_drop_database_sql(const std::string& name);
std::string mysql_user_exists_sql(const std::string& user);
std::string mysql_database_exists_sql(const std::string& name);
std::string mysql_set_password_sql(const std::string& user, const std::string& password);
std::string mysql_drop_user_sql(const std::string& user);
std::string mysql_drop_database_sql(const std::string& name);

}  // namespace wrenlift
