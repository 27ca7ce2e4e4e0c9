// The agent's decisions about a project's database: which options it
// accepts, which credentials are in force, what the app is told, and what it
// asks of podman and of each server's SQL.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/container/podman_args.hpp"
#include "server/database/app_environment.hpp"
#include "server/database/credentials.hpp"
#include "server/database/database_commands.hpp"
#include "server/database/database_settings.hpp"
#include "server/database/isolation_boot_unit.hpp"
#include "server/database/network_isolation.hpp"
#include "server/database/project_databases.hpp"
#include "server/database/provision.hpp"

namespace wrenlift {
namespace {

bool contains(const std::vector<std::string>& args, const std::string& word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

// The value that follows `option` in an argument vector.
std::string after(const std::vector<std::string>& args, const std::string& option) {
    auto it = std::find(args.begin(), args.end(), option);
    return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

TEST(DatabaseOptions, TypesAndOptionsWithoutAType) {
    struct Case {
        DatabaseOptions options;
        std::optional<DatabaseType> type;  // none: refused
        std::string message;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt, ""},
        {{"postgres", {}, {}}, DatabaseType::postgres, ""},
        {{"mysql", 3307, {}}, DatabaseType::mysql, ""},
        {{"redis", {}, {}}, DatabaseType::redis, ""},
        {{"Postgres", {}, {}}, std::nullopt, "--db must be postgres, mysql or redis"},
        {{"mongo", {}, {}}, std::nullopt, "--db must be postgres, mysql or redis"},
        {{"", {}, {}}, std::nullopt, "--db must be postgres, mysql or redis"},
        {{std::nullopt, 5432, {}}, std::nullopt, "need --db postgres, mysql or redis"},
        {{std::nullopt, {}, {"alice", {}, {}}}, std::nullopt, "need --db postgres, mysql or redis"},
        {{std::nullopt, {}, {{}, "secret", {}}}, std::nullopt, "need --db postgres, mysql or redis"},
        {{std::nullopt, {}, {{}, {}, "shop"}}, std::nullopt, "need --db postgres, mysql or redis"},
        {{"postgres", 0, {}}, std::nullopt, "Invalid database port 0"},
        {{"mysql", {}, {"root", {}, {}}}, std::nullopt, "The MySQL user cannot be root"},
        {{"postgres", {}, {"root", {}, {}}}, DatabaseType::postgres, ""},
        {{"postgres", {}, {{}, {}, "my shop"}}, std::nullopt, "may hold only letters"},
        {{"postgres", {}, {"al\"ice", {}, {}}}, std::nullopt, "may hold only letters"},
        {{"postgres", {}, {{}, "two\nlines", {}}}, std::nullopt, "line breaks"},
        {{"mysql", {}, {std::string(33, 'u'), {}, {}}}, std::nullopt, "1 to 32 characters"},
        {{"postgres", {}, {std::string(33, 'u'), {}, {}}}, DatabaseType::postgres, ""},
    };
    for (const Case& c : cases) {
        auto checked = check_database_options(c.options, "shop");
        const std::string label = c.options.type.value_or("(no --db)");
        if (!c.message.empty()) {
            ASSERT_FALSE(checked) << label;
            EXPECT_NE(checked.error().text().find(c.message), std::string::npos) << checked.error().text();
            continue;
        }
        ASSERT_TRUE(checked) << label << ": " << checked.error().text();
        EXPECT_EQ(*checked, c.type) << label;
    }
    // A project called root cannot be MySQL's ordinary user by default either.
    EXPECT_FALSE(check_database_options({"mysql", {}, {}}, "root"));
    EXPECT_TRUE(check_database_options({"mysql", {}, {"app", {}, {}}}, "root"));
}

TEST(DatabaseOptions, RefusesNamesTheAppOrTheClientCouldNotUse) {
    struct Case {
        std::string project;
        DatabaseOptions options;
        std::string message;  // empty: accepted
    };
    const std::string p54(54, 'p');
    const std::vector<Case> cases{
        // The database's container name is the host name the app reaches it by.
        {p54, {"postgres", {}, {}}, ""},
        {p54 + "q", {"postgres", {}, {}}, "a project name may have at most 54 characters"},
        {std::string(63, 'p'), {"postgres", {}, {}}, "too long for a database"},
        {std::string(57, 'p'), {"redis", {}, {}}, ""},
        {std::string(57, 'p'), {"mysql", {}, {"app", {}, {}}}, ""},
        {std::string(58, 'p'), {"mysql", {}, {"app", {}, {}}}, "at most 57 characters"},
        {std::string(63, 'p'), {}, ""},
        // A leading dash would make an option of the name in the client's command line.
        {"shop", {"mysql", {}, {{}, {}, "-dash"}}, "--db-name cannot begin with \"-\""},
        {"shop", {"postgres", {}, {"-U", {}, {}}}, "--db-user cannot begin with \"-\""},
        {"shop", {"mysql", {}, {"a-b", {}, "shop-1"}}, ""},
        {"shop", {"postgres", {}, {{}, "-starts-with-a-dash", {}}}, ""},
    };
    for (const Case& c : cases) {
        auto checked = check_database_options(c.options, c.project);
        const std::string label = c.project + " " + c.options.type.value_or("(no --db)");
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << label << ": " << checked.error().text();
            continue;
        }
        ASSERT_FALSE(checked) << label;
        EXPECT_NE(checked.error().text().find(c.message), std::string::npos) << checked.error().text();
    }
}

TEST(NetworkIsolation, TheDatabaseHasAFixedAddressAtTheEndOfItsSubnet) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"10.89.3.0/24", "10.89.3.254"},  {"10.88.0.0/16", "10.88.255.254"},
        {"10.89.3.77/24", "10.89.3.254"}, {"192.168.8.0/29", "192.168.8.6"},
        {"10.0.0.0/30", std::nullopt},    {"fd00:1:2::/64", std::nullopt},
        {"10.89.3.0", std::nullopt},      {"10.89.3.0/33", std::nullopt},
        {"10.89.300.0/24", std::nullopt}, {"10.89.3/24", std::nullopt},
        {"10.89.3.0.1/24", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [subnet, address] : cases) EXPECT_EQ(database_address(subnet), address) << subnet;
    // Each type of a project's databases has a place of its own.
    EXPECT_EQ(database_address("10.89.3.0/24", 2), "10.89.3.253");
    EXPECT_EQ(database_address("10.89.3.0/24", 3), "10.89.3.252");
    EXPECT_EQ(database_address("192.168.8.0/29", 4), "192.168.8.3");
    EXPECT_EQ(database_address("192.168.8.0/29", 5), "192.168.8.2");
    EXPECT_EQ(database_address("192.168.8.0/29", 6), std::nullopt);  // the gateway
    DatabaseContainer container{"shop", DatabaseType::postgres, "img", {}, {}, {}, false};
    container.address = "10.89.3.254";
    const PodmanCall call = database_run_call(container, {"u", "p", "n", "r"});
    EXPECT_EQ(after(call.args, "--ip"), "10.89.3.254");
    // The same address always comes with the same hardware address.
    EXPECT_EQ(after(call.args, "--mac-address"), "02:00:0a:59:03:fe");
    EXPECT_EQ(after(call.args, "--network"), "wrenlift-shop");
    container.address.reset();
    EXPECT_FALSE(contains(database_run_call(container, {"u", "p", "n", "r"}).args, "--ip"));
    EXPECT_FALSE(contains(database_run_call(container, {"u", "p", "n", "r"}).args, "--mac-address"));
}

TEST(NetworkIsolation, RulesLetIntoEachNetworkOnlyWhatComesFromItsOwnBridge) {
    const std::string inspected =
        "wrenlift-shop\tpodman3\n"
        "wrenlift-blog\tpodman7 \n"
        "\n"
        "no-bridge\t\n"
        "broken line without a tab\n";
    const std::vector<IsolatedNetwork> networks = parse_isolated_networks(inspected);
    EXPECT_EQ(networks,
              (std::vector<IsolatedNetwork>{{"wrenlift-shop", "podman3"}, {"wrenlift-blog", "podman7"}}));
    const std::string loopback_only =
        "*raw\n"
        ":WRENLIFT-ISOLATION - [0:0]\n"
        "-A WRENLIFT-ISOLATION -d 127.0.0.0/8 ! -i lo -j DROP\n"
        "COMMIT\n"
        "*filter\n"
        ":WRENLIFT-ISOLATION - [0:0]\n";
    EXPECT_EQ(isolation_rules(networks),
              loopback_only +
                  "-A WRENLIFT-ISOLATION -o podman3 ! -i podman3 -m conntrack --ctstate NEW -m conntrack ! "
                  "--ctstate DNAT -j DROP\n"
                  "-A WRENLIFT-ISOLATION -o podman7 ! -i podman7 -m conntrack --ctstate NEW -m conntrack ! "
                  "--ctstate DNAT -j DROP\n"
                  "COMMIT\n");
    // With no project network left, loopback is still guarded.
    EXPECT_EQ(isolation_rules({}), loopback_only + "COMMIT\n");
}

TEST(NetworkIsolation, TheBootUnitLoadsTheRulesFileBeforeAnyContainerStarts) {
    const IsolationPrograms programs{"/usr/sbin/iptables-restore", "/usr/sbin/iptables"};
    auto unit = isolation_boot_unit("/var/lib/wrenlift/networks/isolation.rules", programs);
    ASSERT_TRUE(unit) << unit.error().text();
    EXPECT_EQ(*unit,
              "# Written by the wrenlift agent, which writes it again when its rules file moves or iptables does.\n"
              "# It loads the firewall rules that keep each project's network to itself before any container\n"
              "# starts. To remove it: systemctl disable --now wrenlift-isolation.service, then delete this file.\n"
              "[Unit]\n"
              "Description=wrenlift: each project's network kept to itself\n"
              "DefaultDependencies=no\n"
              "Wants=network-pre.target\n"
              "Before=network-pre.target podman-restart.service\n"
              "After=nftables.service netfilter-persistent.service\n"
              "RequiresMountsFor=/var/lib/wrenlift/networks\n"
              "ConditionPathExists=/var/lib/wrenlift/networks/isolation.rules\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "RemainAfterExit=yes\n"
              "ExecStart=/usr/sbin/iptables-restore -w 10 --noflush /var/lib/wrenlift/networks/isolation.rules\n"
              "ExecStart=/bin/sh -c '/usr/sbin/iptables -w 10 -t raw -C PREROUTING -j WRENLIFT-ISOLATION || "
              "/usr/sbin/iptables -w 10 -t raw -I PREROUTING 1 -j WRENLIFT-ISOLATION'\n"
              "ExecStart=/bin/sh -c '/usr/sbin/iptables -w 10 -t filter -C FORWARD -j WRENLIFT-ISOLATION || "
              "/usr/sbin/iptables -w 10 -t filter -I FORWARD 1 -j WRENLIFT-ISOLATION'\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // What systemd would expand (% specifiers, $ variables), split or
    // unquote, and what the shell would, never reaches the unit.
    const std::vector<std::pair<std::string, IsolationPrograms>> refused{
        {"/srv/wren lift/networks/isolation.rules", programs},
        {"/srv/%h/networks/isolation.rules", programs},
        {"/srv/$HOME/networks/isolation.rules", programs},
        {"/srv/it's/networks/isolation.rules", programs},
        {"/srv/a\\b/networks/isolation.rules", programs},
        {"relative/networks/isolation.rules", programs},
        {"/var/lib/wrenlift/networks/isolation.rules", {"iptables-restore", "/usr/sbin/iptables"}},
        {"/var/lib/wrenlift/networks/isolation.rules", {"/usr/sbin/iptables-restore", "/opt/x;y/iptables"}},
    };
    for (const auto& [rules_file, given] : refused)
        EXPECT_FALSE(isolation_boot_unit(rules_file, given)) << rules_file << " " << given.iptables.string();
}

TEST(DatabaseCredentials, GivenThenStoredThenTheProjectNameAndAFreshPassword) {
    const DatabaseCredentials stored{"stored_user", "stored pw", "stored_db", "stored-root"};
    const FreshSecrets fresh{"fresh-pw", "fresh-root"};
    struct Case {
        CredentialOptions options;
        std::optional<DatabaseCredentials> stored;
        DatabaseCredentials expected;
        bool password_generated;
    };
    const std::vector<Case> cases{
        // Nobody chose one: a fresh random password, never the project's name.
        {{}, std::nullopt, {"shop", "fresh-pw", "shop", ""}, true},
        {{{}, "s3cret", {}}, std::nullopt, {"shop", "s3cret", "shop", ""}, false},
        {{}, stored, {"stored_user", "stored pw", "stored_db", ""}, false},
        {{"alice", {}, {}}, stored, {"alice", "stored pw", "stored_db", ""}, false},
        {{{}, "new", "other"}, stored, {"stored_user", "new", "other", ""}, false},
        // A project made when the default was its name keeps that password.
        {{}, DatabaseCredentials{"shop", "shop", "shop", ""}, {"shop", "shop", "shop", ""}, false},
    };
    for (const Case& c : cases) {
        auto resolved = resolve_credentials(DatabaseType::postgres, "shop", c.options, c.stored, fresh);
        ASSERT_TRUE(resolved) << resolved.error().text();
        EXPECT_EQ(resolved->credentials, c.expected) << c.expected.user << "/" << c.expected.password;
        EXPECT_EQ(resolved->password_generated, c.password_generated) << c.expected.password;
    }
}

TEST(DatabaseCredentials, MySqlRootPasswordIsMadeOnceAndKept) {
    auto first = resolve_credentials(DatabaseType::mysql, "shop", {}, std::nullopt, {"pw-one", "fresh-one"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->credentials.root_password, "fresh-one");
    EXPECT_EQ(first->credentials.password, "pw-one");
    auto later = resolve_credentials(DatabaseType::mysql, "shop", {{}, "changed", {}}, first->credentials,
                                     {"pw-two", "fresh-two"});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->credentials.root_password, "fresh-one");
    // Only MySQL has one.
    auto postgres = resolve_credentials(DatabaseType::postgres, "shop", {}, std::nullopt, {"pw", "fresh"});
    ASSERT_TRUE(postgres);
    EXPECT_EQ(postgres->credentials.root_password, "");

    const std::string a = random_password(), b = random_password();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(
        std::all_of(a.begin(), a.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
}

TEST(DatabaseCredentials, StoredFileRoundTripAndDamage) {
    const DatabaseCredentials credentials{"alice", "p=w 'x\\y%", "shop", "r00t"};
    auto parsed = parse_credentials(format_credentials(credentials));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, credentials);
    const DatabaseCredentials without_root{"alice", "pw", "shop", ""};
    EXPECT_EQ(parse_credentials(format_credentials(without_root)).value(), without_root);
    for (const char* damaged : {"", "user=a\npassword=b\n", "user=a\npassword=b\nname=c\nnonsense\n",
                                "user=a\npassword=b\nname=c\nhost=x\n"})
        EXPECT_FALSE(parse_credentials(damaged)) << damaged;
}

std::map<std::string, std::string> as_map(const EnvVariables& variables) {
    return {variables.begin(), variables.end()};
}

TEST(AppEnvironment, UrlsAndVariablesPerType) {
    const DatabaseCredentials credentials{"al.ice", "p@ss:w/rd%' ü", "shop", "root-secret"};
    auto postgres = as_map(app_variables(DatabaseType::postgres, "shop-postgres", credentials));
    EXPECT_EQ(postgres["DATABASE_URL"],
              "postgres://al.ice:p%40ss%3Aw%2Frd%25%27%20%C3%BC@shop-postgres:5432/shop");
    EXPECT_EQ(postgres["DB_HOST"], "shop-postgres");
    EXPECT_EQ(postgres["DB_PORT"], "5432");
    EXPECT_EQ(postgres["DB_USER"], "al.ice");
    EXPECT_EQ(postgres["DB_PASSWORD"], "p@ss:w/rd%' ü");
    EXPECT_EQ(postgres["DB_NAME"], "shop");
    EXPECT_EQ(postgres.size(), 6u);

    auto mysql = as_map(app_variables(DatabaseType::mysql, "shop-mysql", credentials));
    EXPECT_EQ(mysql["DATABASE_URL"], "mysql://al.ice:p%40ss%3Aw%2Frd%25%27%20%C3%BC@shop-mysql:3306/shop");
    // The administrator's password is the agent's alone.
    for (const auto& [name, value] : mysql) EXPECT_EQ(value.find("root-secret"), std::string::npos) << name;

    auto redis = as_map(app_variables(DatabaseType::redis, "shop-redis", credentials));
    EXPECT_EQ(redis["REDIS_URL"], "redis://default:p%40ss%3Aw%2Frd%25%27%20%C3%BC@shop-redis:6379/0");
    EXPECT_EQ(redis.count("DATABASE_URL"), 0u);
    EXPECT_EQ(redis["DB_PORT"], "6379");
}

TEST(AppEnvironment, TheProjectsOwnNamesWin) {
    const std::string project_env =
        "# comment=DB_HOST\n"
        "DB_HOST=db.example\n"
        "  DB_PORT = 1\n"
        "DATABASE_URL\n"
        "\n"
        "OTHER=DB_NAME=x\n";
    const auto names = names_in_env_file(project_env);
    EXPECT_EQ(names, (std::set<std::string>{"DB_HOST", "DB_PORT", "DATABASE_URL", "OTHER"}));
    const DatabaseCredentials credentials{"u", "p", "n", ""};
    const std::string text = env_file_text(app_variables(DatabaseType::postgres, "h", credentials), names);
    EXPECT_EQ(text, "DB_USER=u\nDB_PASSWORD=p\nDB_NAME=n\n");
}

TEST(DatabaseCommands, RunKeepsTheDatabasePrivatePersistentAndItsSecretsOffTheCommandLine) {
    const DatabaseCredentials credentials{"alice", "pg-secret", "shop", "root-secret"};
    for (DatabaseType type : {DatabaseType::postgres, DatabaseType::mysql}) {
        DatabaseContainer container{"shop", type, "registry.example/db:1", 15432, 1024, 512, true};
        const PodmanCall call = database_run_call(container, credentials);
        const std::string kind(traits_of(type).name);
        const std::string port = std::to_string(traits_of(type).port);
        EXPECT_EQ(after(call.args, "--name"), "shop-" + kind);
        EXPECT_EQ(after(call.args, "--network"), "wrenlift-shop");
        EXPECT_EQ(after(call.args, "--publish"), "127.0.0.1:15432:" + port);
        EXPECT_EQ(after(call.args, "--volume"),
                  "shop-" + kind + "-data:" + std::string(traits_of(type).data_path));
        EXPECT_EQ(after(call.args, "--label"), "wrenlift.database=shop");
        EXPECT_TRUE(contains(call.args, "--restart=always"));
        EXPECT_TRUE(contains(call.args, "--init"));
        EXPECT_TRUE(contains(call.args, "--pull=never"));
        EXPECT_TRUE(contains(call.args, "nofile=1024:1024"));
        EXPECT_TRUE(contains(call.args, "nproc=512:512"));
        EXPECT_EQ(call.args.back(), "registry.example/db:1");
        for (const std::string& arg : call.args) {
            EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
        }
    }
    auto env_of = [&](DatabaseType type) {
        return database_run_call({"shop", type, "img", {}, {}, {}, false}, credentials).env;
    };
    EXPECT_EQ(
        env_of(DatabaseType::postgres),
        (std::vector<std::string>{"POSTGRES_USER=alice", "POSTGRES_PASSWORD=pg-secret", "POSTGRES_DB=shop"}));
    EXPECT_EQ(env_of(DatabaseType::mysql),
              (std::vector<std::string>{"MYSQL_USER=alice", "MYSQL_PASSWORD=pg-secret", "MYSQL_DATABASE=shop",
                                        "MYSQL_ROOT_PASSWORD=root-secret"}));

    // Redis reads its password from the agent's file, mounted read-only.
    const PodmanCall redis = database_run_call(
        {"shop", DatabaseType::redis, "img", {}, {}, {}, false, "/state/databases/shop/redis.conf"},
        credentials);
    EXPECT_EQ(after(redis.args, "--publish"), "127.0.0.1::6379");
    EXPECT_FALSE(contains(redis.args, "--pull=never"));
    EXPECT_TRUE(contains(
        redis.args, "/state/databases/shop/redis.conf:" + std::string(redis_config_in_container) + ":ro"));
    const std::vector<std::string> command(std::find(redis.args.begin(), redis.args.end(), "img"),
                                           redis.args.end());
    EXPECT_EQ(command, (std::vector<std::string>{"img", "redis-server", redis_config_in_container}));
    for (const std::string& arg : redis.args) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
    EXPECT_TRUE(redis.env.empty());
}

TEST(DatabaseCommands, RedisConfigurationQuotesThePassword) {
    EXPECT_EQ(redis_config_text("p a\"s\\s'#"), "requirepass \"p a\\\"s\\\\s'#\"\nappendonly yes\n");
    EXPECT_EQ(redis_quoted(std::string("a\x01"
                                       "b")),
              "\"a\\x01b\"");
    EXPECT_EQ(redis_quoted("p\xc3\xbc"), "\"p\xc3\xbc\"");
}

TEST(DatabaseCommands, ProbesLogInOverTcpWithTheSecretInTheEnvironment) {
    const DatabaseCredentials credentials{"alice", "s3cret", "shop", "r00t"};
    for (DatabaseType type : {DatabaseType::postgres, DatabaseType::mysql, DatabaseType::redis}) {
        const PodmanCall probe = login_probe_call(type, "shop-db", credentials);
        EXPECT_EQ(probe.args.front(), "exec");
        EXPECT_TRUE(contains(probe.args, "shop-db"));
        EXPECT_TRUE(contains(probe.args, "127.0.0.1"));
        for (const std::string& arg : probe.args) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
        EXPECT_TRUE(std::any_of(probe.env.begin(), probe.env.end(),
                                [](const std::string& entry) { return entry.ends_with("=s3cret"); }));
        const PodmanCall change =
            type == DatabaseType::redis
                ? redis_password_call("shop-db", "s3cret", RedisPasswordChange::add, "new-secret")
                : sql_call(type, "shop-db", credentials, "ALTER ROLE x PASSWORD 'new-secret'");
        for (const std::string& arg : change.args) {
            EXPECT_EQ(arg.find("new-secret"), std::string::npos) << arg;
            EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
        }
        // The container's shell hands the secret to the client on its input:
        // the client's own arguments, which the host's process list shows,
        // name only the variable's expansion on printf, a shell builtin.
        const std::string& script = change.args.back();
        EXPECT_EQ(script.rfind("printf '%s", 0), 0u) << script;
        EXPECT_EQ(script.find("-c \"$"), std::string::npos) << script;
        EXPECT_EQ(script.find("-e \"$"), std::string::npos) << script;
    }
}

TEST(DatabaseCommands, SqlQuotesPasswordsForEachServer) {
    EXPECT_EQ(postgres_literal("it's \\ fine"), "'it''s \\ fine'");
    EXPECT_EQ(mysql_literal("it's \\ fine"), "'it\\'s \\\\ fine'");
    const DatabaseCredentials wanted{"alice", "o'k\\", "shop", "r"};
    EXPECT_EQ(postgres_set_role_sql(wanted, true), "ALTER ROLE \"alice\" WITH LOGIN PASSWORD 'o''k\\'");
    EXPECT_EQ(postgres_set_role_sql(wanted, false),
              "CREATE ROLE \"alice\" WITH SUPERUSER LOGIN PASSWORD 'o''k\\'");
    EXPECT_EQ(postgres_create_database_sql(wanted), "CREATE DATABASE \"shop\" OWNER \"alice\"");
    EXPECT_EQ(mysql_apply_sql(wanted),
              "CREATE USER IF NOT EXISTS 'alice'@'%' IDENTIFIED BY 'o\\'k\\\\'; ALTER USER 'alice'@'%' "
              "IDENTIFIED BY "
              "'o\\'k\\\\'; CREATE DATABASE IF NOT EXISTS `shop`; GRANT ALL PRIVILEGES ON `shop`.* TO "
              "'alice'@'%';");
}

TEST(DatabaseCommands, RedisPasswordsChangeThroughAcl) {
    const PodmanCall add = redis_password_call("shop-redis", "old", RedisPasswordChange::add, "new");
    const PodmanCall remove = redis_password_call("shop-redis", "old", RedisPasswordChange::remove, "new");
    const PodmanCall only = redis_password_call("shop-redis", "new", RedisPasswordChange::only, "new");
    EXPECT_TRUE(contains(add.env, "REDISCLI_AUTH=old"));
    EXPECT_TRUE(contains(add.env, "WRENLIFT_RULE=>new"));
    EXPECT_TRUE(contains(remove.env, "WRENLIFT_RULE=<new"));
    EXPECT_TRUE(contains(only.env, "REDISCLI_AUTH=new"));
    EXPECT_TRUE(add.args.back().ends_with("-x ACL SETUSER default")) << add.args.back();
    EXPECT_TRUE(only.args.back().ends_with("-x ACL SETUSER default resetpass")) << only.args.back();
}

TEST(DatabaseCommands, UndoSqlPerServer) {
    EXPECT_EQ(postgres_restore_password_sql("alice", "SCRAM-SHA-256$4096:abc"),
              "ALTER ROLE \"alice\" PASSWORD 'SCRAM-SHA-256$4096:abc'");
    EXPECT_EQ(postgres_restore_password_sql("alice", ""), "ALTER ROLE \"alice\" PASSWORD NULL");
    EXPECT_EQ(postgres_drop_role_sql("bob"), "DROP OWNED BY \"bob\"; DROP ROLE \"bob\"");
    EXPECT_EQ(postgres_drop_database_sql("shop"), "DROP DATABASE IF EXISTS \"shop\" WITH (FORCE)");
    EXPECT_EQ(mysql_set_password_sql("alice", "o'k"), "ALTER USER 'alice'@'%' IDENTIFIED BY 'o\\'k';");
    EXPECT_EQ(mysql_drop_user_sql("bob"), "DROP USER IF EXISTS 'bob'@'%';");
    EXPECT_EQ(mysql_drop_database_sql("shop"), "DROP DATABASE IF EXISTS `shop`;");
}

TEST(ProjectDatabasesTest, TheDatabaseNamedLastWinsWhereNamesCollide) {
    using T = DatabaseType;
    using Order = std::vector<DatabaseType>;
    struct Case {
        Order kept;
        std::optional<DatabaseType> named, latest;
        Order expected;
    };
    const std::vector<Case> cases{
        {{}, T::postgres, {}, {T::postgres}},
        {{T::postgres}, {}, {}, {T::postgres}},
        // Another type named: it comes after the one kept.
        {{T::postgres}, T::mysql, {}, {T::postgres, T::mysql}},
        {{T::postgres, T::mysql}, T::postgres, T::mysql, {T::mysql, T::postgres}},
        // No --db: the one named last still comes last.
        {{T::postgres, T::mysql, T::redis}, {}, T::postgres, {T::mysql, T::redis, T::postgres}},
        {{T::postgres, T::mysql}, {}, T::redis, {T::postgres, T::mysql}},
    };
    for (const Case& c : cases) EXPECT_EQ(wiring_order(c.kept, c.named, c.latest), c.expected);
}

TEST(DatabaseSettingsTest, ImagesAndTimeout) {
    std::map<std::string, std::string> env;
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    auto defaults = read_database_settings(lookup);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->image(DatabaseType::postgres), "docker.io/library/postgres:16");
    EXPECT_EQ(defaults->image(DatabaseType::mysql), "docker.io/library/mysql:8.4");
    EXPECT_EQ(defaults->image(DatabaseType::redis), "docker.io/library/redis:7");
    EXPECT_EQ(defaults->ready_timeout.count(), 120);

    env = {{"WRENLIFT_SERVER_IMAGE_MYSQL", "localhost/test-mysql"},
           {"WRENLIFT_SERVER_DB_TIMEOUT", "7"},
           {"WRENLIFT_SERVER_IMAGE_REDIS", ""}};
    auto set = read_database_settings(lookup);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->image(DatabaseType::mysql), "localhost/test-mysql");
    EXPECT_EQ(set->image(DatabaseType::redis), "docker.io/library/redis:7");
    EXPECT_EQ(set->ready_timeout.count(), 7);
    for (const char* bad : {"0", "-1", "3601", "12s", "ten"}) {
        env = {{"WRENLIFT_SERVER_DB_TIMEOUT", bad}};
        auto refused = read_database_settings(lookup);
        ASSERT_FALSE(refused) << bad;
        EXPECT_NE(refused.error().text().find("WRENLIFT_SERVER_DB_TIMEOUT"), std::string::npos);
    }
}

TEST(DatabaseCommands, AppEnvFileComesBeforeTheProjectsSoTheProjectWins) {
    ContainerRun run;
    run.name = "shop-1";
    run.image = "img";
    run.env_file = "/releases/1/.env.production";
    run.extra_env_files = {"/state/databases/shop/postgres.app.env"};
    const auto args = podman_run_args(run);
    auto database = std::find(args.begin(), args.end(), "/state/databases/shop/postgres.app.env");
    auto project = std::find(args.begin(), args.end(), "/releases/1/.env.production");
    ASSERT_NE(database, args.end());
    ASSERT_NE(project, args.end());
    EXPECT_EQ(*(database - 1), "--env-file");
    EXPECT_LT(database, project);
}

}  // namespace
}  // namespace wrenlift
