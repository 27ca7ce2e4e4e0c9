#include "server/database/database_commands.hpp"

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
    if (container.open_files) {
        std::string n = std::to_string(*container.open_files);
        call.args.insert(call.args.end(), {"--ulimit", "nofile=" + n + ":" + n});
    }
    if (container.processes) {
        std::string n = std::to_string(*container.processes);
        call.args.insert(call.args.end(), {"--ulimit", "nproc=" + n + ":" + n});
    }
    if (container.pull_never) call.args.push_back("--pull=never");
    if (container.address) call.args.insert(call.args.end(), {"--ip", *container.address});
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
        // Append-only: without it Redis keeps only occasional snapshots and a
        // restart loses what was written since the last one.
        call.args.insert(call.args.end(), {container.image, "redis-server", "--requirepass",
                                           credentials.password, "--appendonly", "yes"});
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
    // the container's own shell hands it to the client.
    if (type == DatabaseType::mysql)
        return {{"exec", "--env", "MYSQL_PWD", "--env", "WRENLIFT_SQL", container, "sh", "-c",
                 "exec mysql -h 127.0.0.1 -P " + port +
                     " -u root --connect-timeout=" + connect_timeout_seconds + " -N -B -e \"$WRENLIFT_SQL\""},
                {"MYSQL_PWD=" + login.root_password, "WRENLIFT_SQL=" + sql}};
    return {{"exec", "--env", "PGPASSWORD", "--env", "PGCONNECT_TIMEOUT", "--env", "WRENLIFT_SQL", "--env",
             "WRENLIFT_USER", "--env", "WRENLIFT_DB", container, "sh", "-c",
             "exec psql -h 127.0.0.1 -p " + port +
                 " -w -X -A -t -v ON_ERROR_STOP=1 -U \"$WRENLIFT_USER\" -d "
                 "\"$WRENLIFT_DB\" -c \"$WRENLIFT_SQL\""},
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

}  // namespace wrenlift
