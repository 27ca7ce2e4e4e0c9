/*
 * Brings one database of a project up for a push and hands back an object that either commits the
 * work or undoes it. DatabaseProvisioner::run makes or reuses the network, volume and container,
 * waits for a login and applies changed credentials, noting each step on the ProvisionedDatabase.
 * If the push fails, that object's destructor takes the noted steps back; commit() makes them
 * final. Credentials go to a pending file before the database is made or changed, so that the next
 * push can pick up after a kill. The remaining functions keep the firewall rules in step with the
 * networks, check options before a push, and remove a project's containers.
 */
#include "server/database/provision.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "server/database/app_environment.hpp"
#include "server/database/database_commands.hpp"
#include "server/database/isolation_boot_unit.hpp"
#include "server/database/podman_calls.hpp"
#include "server/database/state_files.hpp"
#include "server/database/network_isolation.hpp"

namespace wrenlift {
namespace fs = std::filesystem;
using namespace database_files;
using namespace database_podman;

namespace {

// Passed to podman logs as --tail, so a failure shows the end of the log, where the reason for a
// stop usually is.
constexpr int log_lines_on_failure = 30;
constexpr std::chrono::seconds probe_interval{1};
// The most a label of a host name (the part between dots) may hold.
constexpr std::size_t max_host_label = 63;

// Keeps empty parts: "true", two tabs and a subnet give three parts with an empty one in the
// middle, so positions stay meaningful. Empty text gives one empty part, so the result has at
// least one entry. The parts are views into the text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text = text.substr(at + 1);
    }
}

// Unlike split, this drops empty words, so repeated blanks and the newline at the end do not
// count: "running 0 2" and a newline give three words.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            // The clear that follows is needed because a string that was moved from is valid but
            // has no promised content.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Containers find each other by name only through podman's DNS, which only
// netavark with aardvark-dns provides.
Status check_network_dns(const PodmanStore& store) {
    auto backend = podman_output(store, {"info", "--format", "{{.Host.NetworkBackend}}"});
    if (!backend) return std::move(backend).error();
    // The helper is a separate program of podman's, so the backend's name alone does not tell
    // whether it is there; both folders it may be installed in are looked at.
    const bool aardvark =
        fs::exists("/usr/lib/podman/aardvark-dns") || fs::exists("/usr/libexec/podman/aardvark-dns");
    if (trim(*backend) != "netavark" || !aardvark)
        return Error::message(
            "The app could not reach its database by name: podman's container DNS needs the network backend "
            "netavark with aardvark-dns (this podman uses " +
            quote_message(std::string(trim(*backend))) + (aardvark ? "" : ", and aardvark-dns is missing") +
            "). Install the Debian packages netavark and aardvark-dns; nothing was changed");
    return {};
}

}  // namespace

// Rebuilds the rules from all networks that carry the label, whichever project the caller works
// on. It can therefore be called after any network is made or removed, with no need to say which,
// and a repeated call gives the same rules. Rules that cannot be loaded are an error; a boot unit
// that cannot be kept is only a warning.
Status sync_network_isolation(const DatabaseHost& host, const Say& say) {
    auto names = podman_output(
        host.podman,
        {"network", "ls", "--filter", std::string("label=") + database_label, "--format", "{{.Name}}"});
    if (!names) return std::move(names).error();
    std::vector<std::string> args{"network", "inspect", "--format", isolated_network_format};
    for_each_line(*names, [&](std::string_view name) {
        if (!trim(name).empty()) args.emplace_back(trim(name));
    });
    std::vector<IsolatedNetwork> networks;
    // The first four arguments are fixed, so more than four means at least one network was found.
    // Without a name podman inspect would fail, so it is not called, and the empty list then
    // clears the rules of networks that are gone.
    if (args.size() > 4) {
        auto inspected = podman_output(host.podman, std::move(args));
        if (!inspected) return std::move(inspected).error();
        networks = parse_isolated_networks(*inspected);
    }
    const fs::path rules_file = host.state_root / "networks" / "isolation.rules";
    if (auto applied = apply_isolation_rules(rules_file, isolation_rules(networks)); !applied)
        return Error::message("Cannot isolate the projects' networks: " + applied.error().text());
    // They hold now; only after a reboot would they be missing.
    if (auto kept = keep_isolation_at_boot(host.systemd_unit_dir, rules_file, say); !kept)
        say("Warning: the firewall rules that keep each project's network to itself will not be loaded again "
            "at boot, only by the next push with a database or rm: " +
            kept.error().text());
    return {};
}

// Checks the options alone and makes nothing. Its messages say that nothing was changed, so it has
// to be called before the push makes anything. Without --db it returns an empty optional, which is
// a success and not an error.
Result<std::optional<DatabaseType>> check_database_options(const DatabaseOptions& options,
                                                           const std::string& project) {
    if (!options.type) {
        if (options.port || options.credentials.user || options.credentials.password ||
            options.credentials.name)
            return Error::message(
                "--db-port, --db-user, --db-password and --db-name need --db postgres, mysql or redis; "
                "nothing was changed");
        return std::optional<DatabaseType>();
    }
    auto type = parse_database_type(*options.type);
    if (!type) return std::move(type).error();
    if (options.port && *options.port == 0) return Error::message("Invalid database port 0");
    const std::string host = database_container_name(project, *type);
    // The limit applies to the whole container name, of which the project name is one part. If the
    // rest of the name took 12 characters, the message would allow a project name of 63 - 12 = 51.
    if (host.size() > max_host_label)
        return Error::message("The project name " + project +
                              " is too long for a database: the app would reach it as " + host + ", " +
                              std::to_string(host.size()) + " characters, and a host name holds at most " +
                              std::to_string(max_host_label) + " between its dots; with --db " +
                              *options.type + " a project name may have at most " +
                              std::to_string(max_host_label - (host.size() - project.size())) +
                              " characters; nothing was changed");
    // The clients take their user and database names as words of their own
    // command lines, where a leading dash makes an option of them.
    for (const auto& [option, value] : {std::pair{"--db-user", &options.credentials.user},
                                        std::pair{"--db-name", &options.credentials.name}}) {
        // The pair holds a pointer to an optional, so an option that was not given is passed over
        // here.
        if (*value && value->value().starts_with('-'))
            return Error::message(std::string(option) + " cannot begin with \"-\" (" +
                                  quote_message(**value) + "); nothing was changed");
    }
    // What an earlier push stored was checked when it was stored.
    auto credentials = resolve_credentials(*type, project, options.credentials, std::nullopt,
                                           FreshSecrets{"unused", "unused"});
    // Only the checks count: the resolved credentials are dropped, so the fixed secrets passed in
    // do not reach a database.
    if (!credentials) return std::move(credentials).error();
    return std::optional<DatabaseType>(*type);
}

// Does the work for one database during one push. It holds references to the request, settings,
// host and output function, so it must not outlive them. What has to be undone later is not kept
// here but on the ProvisionedDatabase that run() passes from step to step.
class DatabaseProvisioner {
public:
    DatabaseProvisioner(const DatabaseRequest& request, const DatabaseSettings& settings,
                        const DatabaseHost& host, const Say& say)
        : request_(request),
          settings_(settings),
          host_(host),
          say_(say),
          container_(database_container_name(request.project, request.type)),
          volume_(database_volume_name(request.project, request.type)) {}

    Result<std::unique_ptr<ProvisionedDatabase>> run();

private:
    Status ensure_network(ProvisionedDatabase& database);
    Status write_redis_config(ProvisionedDatabase& database, const DatabaseContainer& container,
                              const std::string& password);
    Status start_container(ProvisionedDatabase& database, const DatabaseCredentials& credentials,
                           std::optional<std::uint16_t> host_port);
    Result<std::size_t> wait_until_ready(const std::vector<DatabaseCredentials>& candidates);
    Status apply_changes(ProvisionedDatabase& database, const DatabaseCredentials& current,
                         const DatabaseCredentials& wanted);
    Status move_redis_password_off_its_command_line(ProvisionedDatabase& database,
                                                    const DatabaseCredentials& current);
    Result<std::string> sql(const DatabaseCredentials& login, const std::string& statement);
    Status change(const PodmanCall& call);
    Result<std::vector<std::string>> container_state();
    std::optional<std::string> exit_report(const std::string& restarts);
    std::optional<std::uint16_t> published_port();
    Error with_logs(Error error);

    const DatabaseRequest& request_;
    const DatabaseSettings& settings_;
    const DatabaseHost& host_;
    const Say& say_;
    const std::string container_;
    const std::string volume_;
};

// Makes the project's network if it is missing, checks that names resolve on it, and picks the
// database's fixed address. It ends by loading the firewall rules, so they cover the new bridge
// before a container starts on it.
Status DatabaseProvisioner::ensure_network(ProvisionedDatabase& database) {
    database.network_ = project_network_name(request_.project);
    auto found = exists(host_.podman, {"network", "exists", database.network_});
    if (!found) return std::move(found).error();
    if (!*found) {
        auto made = podman_output(host_.podman,
                                  {"network", "create", "--opt", "isolate=true", "--label",
                                   std::string(database_label) + "=" + request_.project, database.network_});
        if (!made) return std::move(made).error();
        // Set before the DNS check below, so that a network made here without DNS is removed again
        // when that check fails.
        database.made_network_ = true;
    }
    auto facts = podman_output(host_.podman, {"network", "inspect", "--format",
                                              "{{.DNSEnabled}}\t{{index .Options \"isolate\"}}\t{{range "
                                              ".Subnets}}{{.Subnet}} {{end}}",
                                              database.network_});
    if (!facts) return std::move(facts).error();
    const std::vector<std::string_view> fields = split(trim(*facts), '\t');
    if (fields.empty() || trim(fields[0]) != "true")
        return Error::message(
            "The podman network " + database.network_ +
            " has no DNS, so the app could not find its database by name; install the Debian "
            "package aardvark-dns" +
            (database.made_network_
                 ? ""
                 : " and remove that network (podman network rm " + database.network_ + ")"));
    // A network cannot be changed in place, and remaking it would stop the
    // live app: the agent's own rules isolate it meanwhile.
    if (fields.size() < 2 || trim(fields[1]) != "true")
        say_("The network " + database.network_ +
             " was made before networks were isolated by podman too; the agent's firewall rules keep it "
             "apart. To have podman's isolation as well: wrenlift rm, then push again (the data is kept)");
    if (fields.size() >= 3)
        for (std::string_view subnet : split(trim(fields[2]), ' '))
            if (!database.address_)
                database.address_ = database_address(subnet, 1 + static_cast<unsigned>(request_.type));
    return sync_network_isolation(host_, say_);
}

// The server drops to the image's own account before it reads the file, so
// the file is that account's; only root can reach it through the root-only
// folder it is in, and the container sees it read-only.
Status DatabaseProvisioner::write_redis_config(ProvisionedDatabase& database,
                                               const DatabaseContainer& container,
                                               const std::string& password) {
    // The account's numbers are asked of the image itself, since the user and group ids differ
    // from image to image and the host need not know the account.
    auto account = podman_output(host_.podman, redis_account_call(container).args);
    if (!account) return std::move(account).error();
    std::vector<std::uint64_t> ids;
    // Only lines that are a number from end to end count, so any other output of the call is
    // passed over. "999" and "1000" on two lines make user 999 and group 1000.
    for_each_line(*account, [&](std::string_view line) {
        line = trim(line);
        std::uint64_t id = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (!line.empty() && ec == std::errc() && end == line.data() + line.size()) ids.push_back(id);
    });
    // Exactly two numbers are needed, the user's and then the group's; with any other count it
    // would be unclear whose file to make it.
    if (ids.size() != 2)
        return Error::message("The image " + settings_.image(DatabaseType::redis) +
                              " has no account redis to run the server as");
    const fs::path file = redis_config_file(host_, request_.project);
    database.made_redis_config_ = !fs::exists(file);
    if (auto written = write_private_file(file, redis_config_text(password)); !written) return written;
    return platform::set_owner(file, ids[0], ids[1]);
}

// Runs the container on the network and volume that are already there. If the wished port is taken
// it calls itself once more without a port, and podman then picks a free one.
Status DatabaseProvisioner::start_container(ProvisionedDatabase& database,
                                            const DatabaseCredentials& credentials,
                                            std::optional<std::uint16_t> host_port) {
    DatabaseContainer container{request_.project,
                                request_.type,
                                settings_.image(request_.type),
                                host_port,
                                request_.open_files,
                                request_.processes,
                                host_.pull_never,
                                redis_config_file(host_, request_.project)};
    if (request_.type == DatabaseType::redis) {
        if (auto written = write_redis_config(database, container, credentials.password); !written)
            return written;
    }
    container.address = database.address_;
    auto outcome = call_podman(host_.podman, database_run_call(container, credentials));
    if (!outcome) return std::move(outcome).error();
    if (outcome->ok) {
        // Noted before the rules are loaded, so that the container is also removed when loading
        // them fails.
        database.made_container_ = true;
        // The first container on any network since boot has netavark put its
        // jumps in front of the agent's.
        return sync_network_isolation(host_, say_);
    }
    // podman leaves a created container behind when the start fails.
    remove_container(host_.podman, container_);
    const std::string detail = first_line(outcome->err);
    // The retry passes no port, so this condition cannot hold a second time and the recursion ends
    // after one step. It relies on the removal above, because a container left behind would still
    // hold the name.
    if (host_port && outcome->err.find("address already in use") != std::string::npos) {
        say_("Port " + std::to_string(*host_port) +
             " on 127.0.0.1 is taken; publishing the database on a free one");
        return start_container(database, credentials, std::nullopt);
    }
    return Error::message("podman run failed for the database " + container_ +
                          (detail.empty() ? "" : ": " + detail));
}

// The container's state, its last exit status and how often its restart
// policy has started it again.
Result<std::vector<std::string>> DatabaseProvisioner::container_state() {
    auto state =
        podman_output(host_.podman, {"container", "inspect", "--format",
                                     "{{.State.Status}} {{.State.ExitCode}} {{.RestartCount}}", container_});
    if (!state) return std::move(state).error();
    std::vector<std::string> words = split_words(*state);
    // Callers read the words by index without checking, so any other count has to become an error
    // here.
    if (words.size() != 3)
        return Error::message("podman inspect gave " + quote_message(std::string(trim(*state))));
    return words;
}

// How the container ended, once it has: its restart policy starts it again
// at once, so a restart since `restarts` counts as an end too. Nothing while
// it runs.
std::optional<std::string> DatabaseProvisioner::exit_report(const std::string& restarts) {
    // A container that cannot be inspected any more is reported as gone, so the caller stops
    // waiting instead of running into its timeout.
    auto words = container_state();
    if (!words) return std::string("is gone");
    const std::string& status = (*words)[0];
    if (status == "exited" || status == "stopped" || status == "dead")
        return "stopped with exit status " + (*words)[1];
    // The restart count is compared as text with the one noted before the wait: "2" then and "3"
    // now means the container ended in between, even if it is running again.
    if ((*words)[2] == restarts) return std::nullopt;
    return "stopped, and was started again by its restart policy,";
}

// Tries each candidate in turn and returns the index of the first one the database accepts. With
// the pending credentials at 0 and the stored ones at 1, a result of 1 means the pending change
// did not take effect. At least one full round is made, however short the timeout.
Result<std::size_t> DatabaseProvisioner::wait_until_ready(
    const std::vector<DatabaseCredentials>& candidates) {
    const auto deadline = std::chrono::steady_clock::now() + settings_.ready_timeout;
    const std::string_view answer = login_probe_answer(request_.type);
    // Read before the first probe, so that restarts from earlier days do not count as an end. If
    // the state cannot be read, 0 stands in for it.
    auto before = container_state();
    const std::string restarts = before ? (*before)[2] : "0";
    std::string last;
    while (true) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            auto outcome =
                call_podman(host_.podman, login_probe_call(request_.type, container_, candidates[i]));
            if (!outcome) return std::move(outcome).error();
            // The exit status alone is not enough: the client must also print the expected answer,
            // compared without the surrounding blanks.
            if (outcome->ok && trim(outcome->out) == answer) return i;
            last = outcome->err.empty() ? outcome->out : outcome->err;
        }
        // A server that stopped will not answer later: its log says why.
        if (auto ended = exit_report(restarts))
            return with_logs(Error::message("The database " + container_ + " " + *ended +
                                            " before it accepted a login; its log is above"));
        // Stops when the next round would begin at or past the deadline. With a timeout of 60 s, a
        // round that ends at 59 s or later is the last. The time the probes take counts too, since
        // the clock is read anew.
        if (std::chrono::steady_clock::now() + probe_interval >= deadline) break;
        std::this_thread::sleep_for(probe_interval);
    }
    return with_logs(Error::message("The database " + container_ + " did not accept a login within " +
                                    std::to_string(settings_.ready_timeout.count()) + " s (" +
                                    database_timeout_setting + ")" +
                                    (last.empty() ? "" : "; its client said: " + first_line(last))));
}

// Runs one statement inside the container and returns what it printed. The error carries the first
// useful line of the client's output; the statement is not added to it, since it can hold a
// password.
Result<std::string> DatabaseProvisioner::sql(const DatabaseCredentials& login, const std::string& statement) {
    auto outcome = call_podman(host_.podman, sql_call(request_.type, container_, login, statement));
    if (!outcome) return std::move(outcome).error();
    if (!outcome->ok)
        return Error::message("Changing the credentials of the database " + container_ +
                              " failed: " + first_line(outcome->err.empty() ? outcome->out : outcome->err));
    return std::move(outcome->out);
}

// Takes a finished call instead of a statement, for Redis, which is not changed through SQL. The
// call's output matters only when it fails.
Status DatabaseProvisioner::change(const PodmanCall& call) {
    auto outcome = call_podman(host_.podman, call);
    if (!outcome) return std::move(outcome).error();
    if (!outcome->ok)
        return Error::message("Changing the credentials of the database " + container_ +
                              " failed: " + first_line(outcome->err.empty() ? outcome->out : outcome->err));
    return {};
}

// Makes the wanted credentials work while the live release goes on using the current ones. The
// calls that would take each step back are collected on the database object and run from last to
// first if the push is not committed, so the order in which they are recorded is part of the
// logic.
Status DatabaseProvisioner::apply_changes(ProvisionedDatabase& database, const DatabaseCredentials& current,
                                          const DatabaseCredentials& wanted) {
    // The call is built now, with the login that will be good when its turn to be undone comes,
    // and only stored; the destructor runs it.
    auto undo = [&](const DatabaseCredentials& login, const std::string& statement) {
        database.undo_.push_back(sql_call(request_.type, container_, login, statement));
    };
    switch (request_.type) {
    case DatabaseType::postgres: {
        // Logged in with the current credentials throughout: a changed
        // password of the current user is set last, once nothing else needs
        // it; undoing that comes first, logged in with the new one.
        auto role = sql(current, postgres_role_exists_sql(wanted));
        if (!role) return std::move(role).error();
        // The query prints something only for a role that exists, so empty output means there is
        // none.
        const bool role_exists = !trim(*role).empty();
        // The role is made before the database, and undoing runs the other way round: the database
        // is dropped first, since PostgreSQL refuses to drop a role that still owns one.
        if (!role_exists) {
            if (auto made = sql(current, postgres_set_role_sql(wanted, false)); !made)
                return std::move(made).error();
            undo(current, postgres_drop_role_sql(wanted.user));
        }
        auto found = sql(current, postgres_database_exists_sql(wanted));
        if (!found) return std::move(found).error();
        if (trim(*found).empty()) {
            if (auto made = sql(current, postgres_create_database_sql(wanted)); !made)
                return std::move(made).error();
            undo(current, postgres_drop_database_sql(wanted.name));
        }
        if (role_exists) {
            // The stored verifier is read before the password is replaced. Putting it back
            // restores the old password without knowing it, which matters when the role is not the
            // one the current credentials belong to.
            auto verifier = sql(current, postgres_password_verifier_sql(wanted.user));
            if (!verifier) return std::move(verifier).error();
            if (auto set = sql(current, postgres_set_role_sql(wanted, true)); !set)
                return std::move(set).error();
            DatabaseCredentials login = current;
            // If the user app goes from password a to b, only app with b can log in once the
            // change is made, so the undo uses b. If another role's password was set, the current
            // login still holds.
            if (wanted.user == current.user) login.password = wanted.password;
            undo(login, postgres_restore_password_sql(wanted.user, std::string(trim(*verifier))));
        }
        return {};
    }
    case DatabaseType::mysql: {
        // As root, whose password never changes.
        auto user = sql(current, mysql_user_exists_sql(wanted.user));
        if (!user) return std::move(user).error();
        auto name = sql(current, mysql_database_exists_sql(wanted.name));
        if (!name) return std::move(name).error();
        // Recorded before the batch runs: one that stops half way has what it did undone too.
        if (trim(*name) == "0") undo(current, mysql_drop_database_sql(wanted.name));
        // The queries print a count, so 0 means absent. A new user is dropped on undo and the
        // current user gets the old password back. These entries are recorded after the one for
        // the database, so they are undone before it.
        if (trim(*user) == "0")
            undo(current, mysql_drop_user_sql(wanted.user));
        else if (wanted.user == current.user)
            undo(current, mysql_set_password_sql(current.user, current.password));
        // Another user that already existed keeps the password it is given:
        // the live release does not log in as it.
        if (auto applied = sql(current, mysql_apply_sql(wanted)); !applied) return std::move(applied).error();
        return {};
    }
    case DatabaseType::redis: {
        // Both passwords are good until the new release is live; then only
        // the new one (the configuration file has it from then on).
        if (current.password == wanted.password) return {};
        // Recorded before the password is added, so an attempt that fails half way is taken back
        // too. It logs in with the current password, which stays good throughout.
        database.undo_.push_back(
            redis_password_call(container_, current.password, RedisPasswordChange::remove, wanted.password));
        if (auto added = change(
                redis_password_call(container_, current.password, RedisPasswordChange::add, wanted.password));
            !added)
            return added;
        return {};
    }
    }
    return {};
}

// A Redis made by an earlier agent has its password on its command line,
// which every local user can read: it is made again, on the same volume,
// with the configuration file.
Status DatabaseProvisioner::move_redis_password_off_its_command_line(ProvisionedDatabase& database,
                                                                     const DatabaseCredentials& current) {
    auto command =
        podman_output(host_.podman, {"container", "inspect", "--format", "{{json .Config.Cmd}}", container_});
    if (!command) return std::move(command).error();
    // A container that already reads its password from the file has no such argument and is left
    // running as it is.
    if (command->find("--requirepass") == std::string::npos) return {};
    say_("Moving the password of " + container_ +
         " from its command line into a root-only file: restarting it");
    // Asked before the removal, because podman reads the port from the container itself. The new
    // one is started with the same port, so clients on the server keep their address.
    const std::optional<std::uint16_t> port = published_port();
    // Up to ten seconds are allowed for the stop, so that Redis can write its data to the volume
    // before it is killed.
    auto removed = podman_output(host_.podman, {"rm", "--force", "--time", "10", container_});
    if (!removed) return std::move(removed).error();
    // The container that replaces the owner's is the owner's: undoing this
    // push must not take it away.
    if (auto started = start_container(database, current, port); !started) return started;
    database.made_container_ = false;
    database.made_redis_config_ = false;
    // The steps that follow talk to the new container, so its login is awaited again even though
    // the old one had already answered.
    if (auto ready = wait_until_ready({current}); !ready) return std::move(ready).error();
    return {};
}

// Looks up the host port for the type's own port inside the container. A failed call gives an
// empty result and not an error; the caller then prints a question mark in the port's place.
std::optional<std::uint16_t> DatabaseProvisioner::published_port() {
    auto out = podman_output(host_.podman,
                             {"port", container_, std::to_string(traits_of(request_.type).port) + "/tcp"});
    if (!out) return std::nullopt;
    return parse_published_port(*out);
}

// Prints the end of the log and hands the error back unchanged. If the log cannot be read, that is
// passed over, so that it does not take the place of the failure being reported.
Error DatabaseProvisioner::with_logs(Error error) {
    auto outcome = call_podman(
        host_.podman, PodmanCall{{"logs", "--tail", std::to_string(log_lines_on_failure), container_}, {}});
    if (!outcome || !outcome->ok) return error;
    // A container's own standard error arrives on podman's.
    const std::string logs = outcome->out + outcome->err;
    if (!trim(logs).empty()) {
        say_("Last lines of the database's log:");
        for_each_line(trim(logs), [&](std::string_view line) {
            if (line.find("failed to connect to syslog") == std::string_view::npos)
                say_("  | " + std::string(line));
        });
    }
    return error;
}

// Takes one of two ways. Without a container it finds or makes the credentials, network and volume
// and starts one; with a container it finds out which recorded credentials it accepts. Both ways
// end with the credentials in force in current and the wanted ones in resolved, and the shared end
// applies the difference. Up to the creation of the database object nothing has been changed.
Result<std::unique_ptr<ProvisionedDatabase>> DatabaseProvisioner::run() {
    // Nothing stored is an empty value and goes on as a first push; a file that cannot be read is
    // an error and ends the push here.
    auto stored = read_stored(credentials_file(host_, request_.project, request_.type));
    if (!stored) return std::move(stored).error();
    auto pending = read_stored(pending_file(host_, request_.project, request_.type));
    if (!pending) return std::move(pending).error();
    if (request_.type == DatabaseType::redis && (request_.credentials.user || request_.credentials.name))
        say_("Redis has neither users nor database names: --db-user and --db-name are left unused");
    if (auto dns = check_network_dns(host_.podman); !dns) return std::move(dns).error();

    // From here on each early return destroys this object, and its destructor takes back what has
    // been noted on it so far.
    std::unique_ptr<ProvisionedDatabase> database(
        new ProvisionedDatabase(host_, request_.project, request_.type, say_));
    database->stored_ = *stored;
    const FreshSecrets fresh{random_password(), random_password()};
    // A failed inspect is taken to mean that there is no container. The result is kept, since its
    // state is needed below and the note about the port depends on whether the container was there
    // before.
    auto state =
        podman_output(host_.podman, {"container", "inspect", "--format", "{{.State.Status}}", container_});
    // The credentials the database takes now, and those the new release gets.
    DatabaseCredentials current;
    ResolvedCredentials resolved;
    if (!state) {
        // What an earlier push committed, else what a killed one recorded
        // before it made anything.
        const std::optional<DatabaseCredentials> base = *stored ? *stored : *pending;
        auto volume_found = exists(host_.podman, {"volume", "exists", volume_});
        if (!volume_found) return std::move(volume_found).error();
        // Data in a volume goes with the credentials it was first made with. New ones would not be
        // accepted, so the push stops before it makes anything. Redis is exempt, since its
        // password comes from the configuration file.
        if (*volume_found && !base && request_.type != DatabaseType::redis)
            return Error::message("The data volume " + volume_ +
                                  " exists, but the credentials stored for it in " +
                                  display_path(state_dir(host_, request_.project)) +
                                  " are gone; restore them, or delete the volume to start afresh");
        auto wanted = resolve_credentials(request_.type, request_.project, request_.credentials, base, fresh);
        if (!wanted) return std::move(wanted).error();
        resolved = std::move(*wanted);
        // Redis keeps no credentials in its data; the others only read theirs
        // from the variables on the first start, into an empty volume.
        current =
            base && *volume_found && request_.type != DatabaseType::redis ? *base : resolved.credentials;
        // The destructor and commit() compare this with the stored and the wanted credentials to
        // tell which ones the database really takes.
        database->current_ = current;
        // Before anything is made: an agent killed from here on leaves the
        // credentials the database is made with where the next push looks.
        if (current != *stored) database->record_pending(current);
        // Comes before the container because it also picks the address the container is started
        // with.
        if (auto network = ensure_network(*database); !network) return std::move(network).error();
        // Made explicitly, with the project's label, because that label is how the removal of a
        // project finds its volumes later. A volume that was already there is used as it is, and
        // undoing the push leaves it alone.
        if (!*volume_found) {
            auto made =
                podman_output(host_.podman, {"volume", "create", "--label",
                                             std::string(database_label) + "=" + request_.project, volume_});
            if (!made) return std::move(made).error();
            database->made_volume_ = true;
            say_("Created the data volume " + volume_);
        }
        say_("Starting the database " + container_);
        // Without --db-port the type's usual port is tried on the host too; if it is taken,
        // start_container falls back to a free one.
        const std::uint16_t port = request_.port.value_or(traits_of(request_.type).port);
        if (auto started = start_container(*database, current, port); !started)
            return std::move(started).error();
        say_("Waiting for the database " + container_ + " to accept a login");
        if (auto ready = wait_until_ready({current}); !ready) return std::move(ready).error();
    } else {
        // A push killed after it changed the credentials leaves them
        // pending: whichever the database takes is the one in force.
        std::vector<DatabaseCredentials> candidates;
        // The pending credentials come first and the stored ones follow only if they differ. With
        // password b pending and a stored, both are tried; with the same in both files, one probe
        // a round is enough.
        if (*pending) candidates.push_back(**pending);
        if (*stored && *stored != *pending) candidates.push_back(**stored);
        if (candidates.empty())
            return Error::message("The database container " + container_ +
                                  " runs, but the credentials stored for it in " +
                                  display_path(state_dir(host_, request_.project)) + " are gone");
        if (auto network = ensure_network(*database); !network) return std::move(network).error();
        // The container is started again as it was made, with its port and settings. It is not
        // marked as made by this push, so undoing the push leaves it in place.
        if (trim(*state) != "running") {
            say_("Starting the stopped database " + container_);
            if (auto started = podman_output(host_.podman, {"start", container_}); !started)
                return std::move(started).error();
        }
        say_("Waiting for the database " + container_ + " to accept a login");
        auto taken = wait_until_ready(candidates);
        // Only this case suggests a removal: with no stored credentials, no push has committed the
        // database, so no release depends on its data.
        if (!taken && *pending && !*stored)
            return Error::message(taken.error().text() +
                                  "; it was made by an interrupted push and holds nothing a "
                                  "release was committed with: to start afresh, remove it: " +
                                  removal_commands(host_, request_.project, request_.type));
        if (!taken) return std::move(taken).error();
        // The index counts candidates, not files: with nothing pending, index 0 is the stored
        // entry.
        current = candidates[*taken];
        database->current_ = current;
        if (*pending && !*stored)
            say_("Going on with the database " + container_ + " that an interrupted push made");
        // Done before any change of password, because the replacement container is started with
        // the current one; a change then follows on the new container.
        if (request_.type == DatabaseType::redis) {
            if (auto moved = move_redis_password_off_its_command_line(*database, current); !moved)
                return std::move(moved).error();
        }
        // Resolved against what the database accepts and not what is stored, so a change that an
        // interrupted push already made is the starting point.
        auto wanted =
            resolve_credentials(request_.type, request_.project, request_.credentials, current, fresh);
        if (!wanted) return std::move(wanted).error();
        resolved = std::move(*wanted);
    }
    const DatabaseCredentials& wanted = resolved.credentials;
    // Holds, for example, when an old volume was started with its stored password a and this push
    // asks for b. A new volume is made with the wanted credentials straight away, so there is
    // nothing to apply.
    if (current != wanted) {
        // Recorded before the database is changed, for the same reason.
        database->record_pending(wanted);
        say_("Applying the changed credentials to the database " + container_ +
             " (the live release keeps its own until the switch)");
        if (auto applied = apply_changes(*database, current, wanted); !applied)
            return std::move(applied).error();
        // Logs in with the new credentials before the release that depends on them goes live; a
        // failure here still leads to the undo.
        if (auto ready = wait_until_ready({wanted}); !ready) return std::move(ready).error();
    }
    // These are the credentials app_env_file gives to the app and commit() stores, so neither may
    // be called before this point.
    database->credentials_ = wanted;
    if (resolved.password_generated)
        say_("The database password is a random one, kept root-only in " +
             display_path(state_dir(host_, request_.project)) + "; the app gets it in its variables");
    const std::optional<std::uint16_t> port = published_port();
    say_("The database " + container_ + " is ready on 127.0.0.1:" + (port ? std::to_string(*port) : "?") +
         " of this server (reach it through an SSH tunnel)");
    // Concerns only a container that was there before this push; for one just started, a different
    // port has already been explained. Asking for the port it already has prints nothing.
    if (state && request_.port && port != request_.port)
        say_("--db-port " + std::to_string(*request_.port) +
             " is left unused: a running database keeps the port it was made with");
    // Still provisional: the caller has to call commit() once the release is live, or the
    // destructor undoes the work.
    return database;
}

// The provisioner lives for this one call; whatever a later commit or undo needs is carried by the
// object returned.
Result<std::unique_ptr<ProvisionedDatabase>> provision_database(const DatabaseRequest& request,
                                                                const DatabaseSettings& settings,
                                                                const DatabaseHost& host, const Say& say) {
    return DatabaseProvisioner(request, settings, host, say).run();
}

void ProvisionedDatabase::record_pending(const DatabaseCredentials& credentials) {
    // A failed write only loses what a killed push would leave behind.
    if (auto written =
            write_private_file(pending_file(host_, project_, type_), format_credentials(credentials));
        !written)
        say_("Warning: cannot record the pending database credentials: " + written.error().text());
    // Set after a failed write as well, because a pending file of an earlier push may still be
    // there for the destructor to settle.
    recorded_pending_ = true;
}

// Undoes an uncommitted push. The credential changes come first, since their calls need the
// database running; then container, volume and network go in that order, because podman does not
// remove a volume or network that a container still uses. Each step depends on a flag, so what was
// there before the push stays. A destructor cannot return an error, so failures are reported or
// passed over.
ProvisionedDatabase::~ProvisionedDatabase() {
    if (committed_) return;
    // Last to first, because each entry's login was good at the point it was recorded. A changed
    // PostgreSQL password goes back first, and the older entries can then log in with the current
    // credentials again.
    for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
        auto outcome = call_podman(host_.podman, *undo);
        if (!outcome || !outcome->ok)
            say_("Warning: undoing a credentials change of " + database_container_name(project_, type_) +
                 " failed: " + (outcome ? first_line(outcome->err) : outcome.error().text()));
    }
    const std::string container = database_container_name(project_, type_);
    if (made_container_) remove_container(host_.podman, container);
    if (made_volume_)
        (void)call_podman(host_.podman,
                          PodmanCall{{"volume", "rm", database_volume_name(project_, type_)}, {}});
    // Other containers of the project (the live app) may still use it: then it stays.
    if (made_network_) {
        auto removed = call_podman(host_.podman, PodmanCall{{"network", "rm", network_}, {}});
        // Its subnet is free again: no rule of the agent's may stay bound to it.
        if (removed && removed->ok) (void)sync_network_isolation(host_, say_);
    }
    std::error_code ec;
    if (made_redis_config_) fs::remove(redis_config_file(host_, project_), ec);
    // With a stored and b undone, the database takes a again and the pending file goes. If an
    // earlier killed push had left the database on c, current_ is c and differs from the stored a,
    // so c is written back for the next push to find.
    if (recorded_pending_) {
        // What the database takes now, undone, unless it is the project's
        // own or went with this push.
        if (made_container_ || made_volume_ || current_ == stored_)
            fs::remove(pending_file(host_, project_, type_), ec);
        else
            (void)write_private_file(pending_file(host_, project_, type_), format_credentials(current_));
    }
    fs::remove(state_dir(host_, project_), ec);  // only when empty
}

// Makes the push final. The flag is set first, so the destructor undoes nothing even if a step
// below fails. By now the release uses the new credentials, so each failure is a warning and the
// remaining steps still run. A second call does nothing.
void ProvisionedDatabase::commit() {
    if (committed_) return;
    committed_ = true;
    const std::string container = database_container_name(project_, type_);
    auto warn = [&](const std::string& what, const std::string& why) {
        say_("Warning: " + what + " of the database " + container + ": " + why);
    };
    // The file first: a restart from here on takes the new password only.
    // Compared with the file rather than with what this push changed: a push
    // killed after it added a password leaves the file behind what is in force.
    if (type_ == DatabaseType::redis) {
        const fs::path file = redis_config_file(host_, project_);
        const std::string wanted = redis_config_text(credentials_.password);
        auto text = platform::read_file(file);
        if (!text || *text != wanted) {
            // The owner is read before the write and set again after it, because the server reads
            // the file under the image's account and could not start from one that belongs to
            // somebody else.
            auto owner = platform::file_info(file);
            Status written = write_private_file(file, wanted);
            if (written && owner) written = platform::set_owner(file, owner->uid, owner->gid);
            if (!written) warn("cannot write the configuration file", written.error().text());
        }
        // The text is the one read before the rewrite. If a killed push had added b while the file
        // still held a, current_ and credentials_ both say b, and the file is the only sign that a
        // still works.
        if (!text || *text != wanted || current_.password != credentials_.password) {
            // Logs in with the new password, which is the one that remains, so the call does not
            // depend on the password it retires.
            auto outcome = call_podman(
                host_.podman, redis_password_call(container, credentials_.password, RedisPasswordChange::only,
                                                  credentials_.password));
            if (!outcome || !outcome->ok)
                warn("the old password still works; retiring it failed",
                     outcome ? first_line(outcome->err) : outcome.error().text());
        }
    }
    // On a first commit nothing is stored, which differs from any credentials, so the file is
    // written. Unchanged credentials leave it untouched.
    if (stored_ != credentials_) {
        if (auto written = write_private_file(credentials_file(host_, project_, type_),
                                              format_credentials(credentials_));
            !written)
            warn("cannot store the credentials", written.error().text());
    }
    std::error_code ec;
    // Comes last, so that a kill before this point leaves the pending credentials beside the
    // stored ones, and the next push tries both.
    fs::remove(pending_file(host_, project_, type_), ec);
}

// Returns the container's name and its address on the project's network, such as 10.89.0.254. The
// address is asked of podman and not taken from address_, which is empty when no subnet gave a
// fixed one.
Result<std::pair<std::string, std::string>> ProvisionedDatabase::app_host() const {
    const std::string container = database_container_name(project_, type_);
    auto address = podman_output(
        host_.podman, {"inspect", "--type", "container", "--format",
                       "{{(index .NetworkSettings.Networks \"" + network_ + "\").IPAddress}}", container});
    if (!address) return std::move(address).error();
    const std::string text(trim(*address));
    // An empty answer, or the "<no value>" a Go template prints for a missing entry, would
    // otherwise end up in the app's hosts file.
    if (text.empty() || text == "<no value>")
        return Error::message("The database " + container + " has no address on the network " + network_);
    return std::pair<std::string, std::string>(container, text);
}

Result<fs::path> ProvisionedDatabase::app_env_file(const fs::path& project_env_file) const {
    std::set<std::string> keep;
    std::error_code ec;
    // A project without an env file goes on with an empty set of names. A file that is there but
    // cannot be read is an error, since its names would otherwise be treated as not set.
    if (fs::is_regular_file(project_env_file, ec)) {
        auto text = platform::read_file(project_env_file);
        if (!text) return std::move(text).error();
        keep = names_in_env_file(*text);
    }
    // The type's name is part of the file name, so several databases of one project each keep a
    // file of their own in the shared folder.
    const fs::path file = state_dir(host_, project_) / (std::string(traits_of(type_).name) + ".app.env");
    const EnvVariables variables =
        app_variables(type_, database_container_name(project_, type_), credentials_);
    if (auto written = write_private_file(file, env_file_text(variables, keep)); !written)
        return std::move(written).error();
    return file;
}

// Takes away the containers and the network of a project and keeps the volumes and credentials,
// for which it prints the command that deletes them. All is found by label or by name, without
// reading the state files, so it also works where those are gone.
Status remove_database_containers(const std::string& project, const DatabaseHost& host, const Say& say) {
    const std::string label = std::string(database_label) + "=" + project;
    auto containers = podman_output(host.podman, {"ps", "--all", "--quiet", "--filter", "label=" + label});
    if (!containers) return std::move(containers).error();
    std::size_t removed = 0;
    for_each_line(*containers, [&](std::string_view id) {
        id = trim(id);
        if (id.empty()) return;
        // A container that cannot be removed is not counted and does not stop the others. podman
        // then refuses to remove the network it is still on, and that error is the one returned.
        if (podman_output(host.podman, {"rm", "--force", "--time", "10", std::string(id)})) ++removed;
    });
    if (removed > 0) say("Removed the database container(s) of " + project);
    const std::string network = project_network_name(project);
    auto network_found = exists(host.podman, {"network", "exists", network});
    if (network_found && *network_found) {
        if (auto gone = podman_output(host.podman, {"network", "rm", network}); !gone)
            return std::move(gone).error();
        say("Removed the network " + network);
        // Done once the network is gone from podman's list, so that the new rules no longer name
        // its bridge.
        if (auto synced = sync_network_isolation(host, say); !synced) return synced;
    }
    auto volumes = podman_output(host.podman, {"volume", "ls", "--quiet", "--filter", "label=" + label});
    if (!volumes) return std::move(volumes).error();
    std::string names;
    for_each_line(*volumes, [&](std::string_view name) {
        name = trim(name);
        // Each name brings its own leading space, so the list can be put straight after "volume
        // rm" in the command below.
        if (!name.empty()) names += " " + std::string(name);
    });
    const fs::path dir = state_dir(host, project);
    std::error_code ec;
    const bool credentials_kept = fs::exists(dir, ec);
    if (names.empty() && !credentials_kept) return {};
    std::string command;
    // The global arguments are repeated so that the command reaches the same podman store as the
    // agent. With volumes and credentials it reads podman volume rm and the names, then && and rm
    // -r with the folder; with only one of the two, just that half is printed.
    if (!names.empty()) {
        command = "podman";
        for (const std::string& arg : podman_global_args(host.podman)) command += " " + arg;
        command += " volume rm" + names;
    }
    if (credentials_kept) command += (command.empty() ? "" : " && ") + ("rm -r " + path_text(dir));
    say("Kept the database's data and credentials; to delete them for good: " + command);
    return {};
}

}  // namespace wrenlift
