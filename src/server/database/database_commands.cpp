#include "server/database/database_commands.hpp"

#include "server/container/podman_args.hpp"
#include "server/database/network_isolation.hpp"

namespace wrenlift {
namespace {

// Each client gives up on a server that does not answer, so that no probe
// can hang the deployment.
constexpr const char* connect_timeout_seconds = "5";

std::string quoted_name(std::string_view name, char quote) {
    // Names are kept to letters, digits, "_", "-" and "." before they get here.
    return quote + std::string(name) + quote;
}

}  // namespace

std::string database_container_name(const std::string& project, DatabaseType type) {
    return project + "-" + std::string(traits_of(type).name);
}

std::string database_volume_name(const std::string& project, DatabaseType type) {
    return database_container_name(project, type) + "-data";
}

std::string project_network_name(const std::string& project) { return "wrenlift-" + project; }

std::string redis_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string redis_config_text(const std::string& password) {
    return "requirepass " + redis_quoted(password) + "\nappendonly yes\n";
}

namespace {

// The app's limits, which podman's defaults may exceed on a server with low ones.
void add_limits(std::vector<std::string>& args, const DatabaseContainer& container) {
    add_ulimit_args(args, container.open_files, container.processes);
    if (container.pull_never) args.push_back("--pull=never");
}

}  // namespace

PodmanCall redis_account_call(const DatabaseContainer& container) {
    PodmanCall call{{"run", "--rm", "--network=none", "--entrypoint", "sh"}, {}};
    add_limits(call.args, container);
    call.args.insert(call.args.end(), {container.image, "-c", "id -u redis && id -g redis"});
    return call;
}

PodmanCall redis_password_call(const std::string& container, const std::string& login_password,
                               RedisPasswordChange change, const std::string& password) {
    // redis-cli -x takes its last argument from standard input, the rule
    // from the environment through the shell's own printf: no process's
    // arguments hold a password.
    const char* prefix = change == RedisPasswordChange::remove ? "<" : ">";
    const std::string reset = change == RedisPasswordChange::only ? " resetpass" : "";
    return {{"exec", "--env", "REDISCLI_AUTH", "--env", "WRENLIFT_RULE", container, "sh", "-c",
             "printf '%s' \"$WRENLIFT_RULE\" | exec redis-cli -h 127.0.0.1 -p " +
                 std::to_string(traits_of(DatabaseType::redis).port) +
                 " --no-auth-warning -x ACL SETUSER default" + reset},
            {"REDISCLI_AUTH=" + login_password, "WRENLIFT_RULE=" + std::string(prefix) + password}};
}

PodmanCall database_run_call(const DatabaseContainer& container, const DatabaseCredentials& credentials) {
    const DatabaseTraits& traits = traits_of(container.type);
    const std::string port = std::to_string(traits.port);
    PodmanCall call;
    // --init: a PID 1 that ignores SIGTERM would otherwise hold every stop up
    // for the whole grace period. --restart=always brings it back after a reboot.
    call.args = {
        "run", "--detach", "--init", "--restart=always", "--name",
        database_container_name(container.project, container.type), "--network",
        project_network_name(container.project),
        // Loopback only: the owner reaches it through an SSH tunnel, nobody else at all.
        "--publish",
        "127.0.0.1:" + (container.host_port ? std::to_string(*container.host_port) : "") + ":" + port,
        "--volume",
        database_volume_name(container.project, container.type) + ":" + std::string(traits.data_path),
        "--label", std::string(database_label) + "=" + container.project};
    add_limits(call.args, container);
    if (container.address) {
        call.args.insert(call.args.end(), {"--ip", *container.address});
        if (auto hardware = hardware_address_for(*container.address))
            call.args.insert(call.args.end(), {"--mac-address", *hardware});
    }
    auto pass = [&](const std::string& name, const std::string& value) {
        call.args.insert(call.args.end(), {"--env", name});
        call.env.push_back(name + "=" + value);
    };
    switch (container.type) {
    case DatabaseType::postgres:
        pass("POSTGRES_USER", credentials.user);
        pass("POSTGRES_PASSWORD", credentials.password);
        pass("POSTGRES_DB", credentials.name);
        call.args.push_back(container.image);
        break;
    case DatabaseType::mysql:
        pass("MYSQL_USER", credentials.user);
        pass("MYSQL_PASSWORD", credentials.password);
        pass("MYSQL_DATABASE", credentials.name);
        pass("MYSQL_ROOT_PASSWORD", credentials.root_password);
        call.args.push_back(container.image);
        break;
    case DatabaseType::redis:
        // Read-only: only the agent changes it, on the host.
        call.args.insert(
            call.args.end(),
            {"--volume", container.redis_config.string() + ":" + redis_config_in_container + ":ro",
             container.image, "redis-server", redis_config_in_container});
        break;
    }
    return call;
}

PodmanCall login_probe_call(DatabaseType type, const std::string& container,
                            const DatabaseCredentials& credentials) {
    const std::string port = std::to_string(traits_of(type).port);
    // Over TCP on the container's loopback: the images' first-start servers
    // listen on a socket only, so this login succeeds only once the real
    // server is up, and TCP logins are the ones that check the password.
    switch (type) {
    case DatabaseType::postgres:
        return {{"exec",
                 "--env",
                 "PGPASSWORD",
                 "--env",
                 "PGCONNECT_TIMEOUT",
                 container,
                 "psql",
                 "-h",
                 "127.0.0.1",
                 "-p",
                 port,
                 "-U",
                 credentials.user,
                 "-d",
                 credentials.name,
                 "-w",
                 "-X",
                 "-A",
                 "-t",
                 "-c",
                 "SELECT 1"},
                {"PGPASSWORD=" + credentials.password,
                 std::string("PGCONNECT_TIMEOUT=") + connect_timeout_seconds}};
    case DatabaseType::mysql:
        return {{"exec", "--env", "MYSQL_PWD", container, "mysql", "-h", "127.0.0.1", "-P", port, "-u",
                 credentials.user, std::string("--connect-timeout=") + connect_timeout_seconds, "-N", "-B",
                 "-e", "SELECT 1", credentials.name},
                {"MYSQL_PWD=" + credentials.password}};
    case DatabaseType::redis:
        return {{"exec", "--env", "REDISCLI_AUTH", container, "redis-cli", "-h", "127.0.0.1", "-p", port,
                 "--no-auth-warning", "ping"},
                {"REDISCLI_AUTH=" + credentials.password}};
    }
    return {};
}

std::string_view login_probe_answer(DatabaseType type) { return type == DatabaseType::redis ? "PONG" : "1"; }

PodmanCall sql_call(DatabaseType type, const std::string& container, const DatabaseCredentials& login,
                    const std::string& sql) {
    const std::string port = std::to_string(traits_of(type).port);
    // The statement carries a password: it goes through the environment, and
    // the container's shell writes it (printf is its own, not a process) to
    // the client's standard input.
    if (type == DatabaseType::mysql)
        return {{"exec", "--env", "MYSQL_PWD", "--env", "WRENLIFT_SQL", container, "sh", "-c",
                 "printf '%s\\n' \"$WRENLIFT_SQL\" | exec mysql -h 127.0.0.1 -P " + port +
                     " -u root --connect-timeout=" + connect_timeout_seconds + " -N -B"},
                {"MYSQL_PWD=" + login.root_password, "WRENLIFT_SQL=" + sql}};
    return {{"exec", "--env", "PGPASSWORD", "--env", "PGCONNECT_TIMEOUT", "--env", "WRENLIFT_SQL", "--env",
             "WRENLIFT_USER", "--env", "WRENLIFT_DB", container, "sh", "-c",
             "printf '%s\\n' \"$WRENLIFT_SQL\" | exec psql -h 127.0.0.1 -p " + port +
                 " -w -X -A -t -q -v ON_ERROR_STOP=1 -U \"$WRENLIFT_USER\" -d \"$WRENLIFT_DB\""},
            {"PGPASSWORD=" + login.password, std::string("PGCONNECT_TIMEOUT=") + connect_timeout_seconds,
             "WRENLIFT_SQL=" + sql, "WRENLIFT_USER=" + login.user, "WRENLIFT_DB=" + login.name}};
}

std::string postgres_literal(std::string_view text) {
    // standard_conforming_strings has been on by default for a long time:
    // only the quote itself needs doubling.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string mysql_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string postgres_role_exists_sql(const DatabaseCredentials& wanted) {
    return "SELECT 1 FROM pg_roles WHERE rolname = " + postgres_literal(wanted.user);
}

std::string postgres_set_role_sql(const DatabaseCredentials& wanted, bool exists) {
    // The image makes its user a superuser; a renamed user gets the same.
    return (exists ? "ALTER ROLE " : "CREATE ROLE ") + quoted_name(wanted.user, '"') +
           (exists ? " WITH LOGIN PASSWORD " : " WITH SUPERUSER LOGIN PASSWORD ") +
           postgres_literal(wanted.password);
}

std::string postgres_database_exists_sql(const DatabaseCredentials& wanted) {
    return "SELECT 1 FROM pg_database WHERE datname = " + postgres_literal(wanted.name);
}

std::string postgres_create_database_sql(const DatabaseCredentials& wanted) {
    return "CREATE DATABASE " + quoted_name(wanted.name, '"') + " OWNER " + quoted_name(wanted.user, '"');
}

std::string mysql_apply_sql(const DatabaseCredentials& wanted) {
    const std::string user = mysql_literal(wanted.user) + "@'%'";
    const std::string password = mysql_literal(wanted.password);
    const std::string database = quoted_name(wanted.name, '`');
    return "CREATE USER IF NOT EXISTS " + user + " IDENTIFIED BY " + password + "; ALTER USER " + user +
           " IDENTIFIED BY " + password + "; CREATE DATABASE IF NOT EXISTS " + database +
           "; GRANT ALL PRIVILEGES ON " + database + ".* TO " + user + ";";
}

std::string postgres_password_verifier_sql(const std::string& user) {
    return "SELECT coalesce(rolpassword, '') FROM pg_authid WHERE rolname = " + postgres_literal(user);
}

std::string postgres_restore_password_sql(const std::string& user, const std::string& verifier) {
    return "ALTER ROLE " + quoted_name(user, '"') + " PASSWORD " +
           (verifier.empty() ? std::string("NULL") : postgres_literal(verifier));
}

std::string postgres_drop_role_sql(const std::string& user) {
    // What the role came to own in the database the agent is logged in to
    // goes with it; it was made by the push that failed.
    return "DROP OWNED BY " + quoted_name(user, '"') + "; DROP ROLE " + quoted_name(user, '"');
}

std::string postgres_drop_database_sql(const std::string& name) {
    return "DROP DATABASE IF EXISTS " + quoted_name(name, '"') + " WITH (FORCE)";
}

std::string mysql_user_exists_sql(const std::string& user) {
    return "SELECT COUNT(*) FROM mysql.user WHERE User = " + mysql_literal(user) + " AND Host = '%'";
}

std::string mysql_database_exists_sql(const std::string& name) {
    return "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + mysql_literal(name);
}

std::string mysql_set_password_sql(const std::string& user, const std::string& password) {
    return "ALTER USER " + mysql_literal(user) + "@'%' IDENTIFIED BY " + mysql_literal(password) + ";";
}

std::string mysql_drop_user_sql(const std::string& user) {
    return "DROP USER IF EXISTS " + mysql_literal(user) + "@'%';";
}

std::string mysql_drop_database_sql(const std::string& name) {
    return "DROP DATABASE IF EXISTS " + quoted_name(name, '`') + ";";
}

}  // namespace wrenlift
