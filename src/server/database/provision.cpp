#include "server/database/provision.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "server/database/app_environment.hpp"
#include "server/database/database_commands.hpp"
#include "server/database/network_isolation.hpp"

namespace wrenlift {
namespace fs = std::filesystem;

namespace {

constexpr int log_lines_on_failure = 30;
constexpr std::chrono::seconds probe_interval{1};
// The most a label of a host name (the part between dots) may hold.
constexpr std::size_t max_host_label = 63;

struct PodmanOutcome {
    bool ok = false;
    std::string out;
    std::string err;
};

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text = text.substr(at + 1);
    }
}

// The line of a program's complaint worth showing: podman's own "Error:"
// line when there is one, else the first; podman's note that it could not
// reach syslog is noise on servers without one.
std::string first_line(std::string_view text) {
    std::string first;
    std::string podman_error;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (line.empty() || line.find("failed to connect to syslog") != std::string_view::npos) return;
        if (first.empty()) first = line;
        if (podman_error.empty() && line.starts_with("Error: ")) podman_error = line.substr(7);
    });
    return podman_error.empty() ? first : podman_error;
}

Result<PodmanOutcome> call_podman(const PodmanStore& store, const PodmanCall& call) {
    std::vector<std::string> args = podman_global_args(store);
    args.insert(args.end(), call.args.begin(), call.args.end());
    platform::Command command{
        "podman", std::move(args), platform::Stream::null, platform::Stream::pipe, platform::Stream::pipe,
        call.env};
    auto run = platform::run_captured(std::move(command));
    if (!run) return std::move(run).error();
    return PodmanOutcome{run->status.success(), std::move(run->out), std::move(run->err)};
}

Result<std::string> podman_output(const PodmanStore& store, std::vector<std::string> args) {
    const std::string what = args.front() + (args.size() > 1 ? " " + args[1] : "");
    auto outcome = call_podman(store, PodmanCall{std::move(args), {}});
    if (!outcome) return std::move(outcome).error();
    if (!outcome->ok) {
        std::string detail = first_line(outcome->err.empty() ? outcome->out : outcome->err);
        return Error::message("podman " + what + " failed" + (detail.empty() ? "" : ": " + detail));
    }
    return std::move(outcome->out);
}

// `podman ... exists` answers with its status alone.
Result<bool> exists(const PodmanStore& store, std::vector<std::string> args) {
    auto outcome = call_podman(store, PodmanCall{std::move(args), {}});
    if (!outcome) return std::move(outcome).error();
    return outcome->ok;
}

fs::path state_dir(const DatabaseHost& host, const std::string& project) {
    return host.state_root / "databases" / project;
}

fs::path credentials_file(const DatabaseHost& host, const std::string& project, DatabaseType type) {
    return state_dir(host, project) / (std::string(traits_of(type).name) + ".credentials");
}

Status make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Error::os(ec);
    return {};
}

// Root-only: the folder is, and so is the file, in case the folder's
// permissions are ever loosened by hand.
Status write_private_file(const fs::path& path, std::string_view content) {
    if (auto made = make_private_dir(path.parent_path()); !made) return made;
    if (auto written = platform::write_file_atomically(path, content); !written) return written;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return Error::os(ec);
    return {};
}

// Containers find each other by name only through podman's DNS, which only
// netavark with aardvark-dns provides.
Status check_network_dns(const PodmanStore& store) {
    auto backend = podman_output(store, {"info", "--format", "{{.Host.NetworkBackend}}"});
    if (!backend) return std::move(backend).error();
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

Status sync_network_isolation(const DatabaseHost& host) {
    auto names = podman_output(
        host.podman,
        {"network", "ls", "--filter", std::string("label=") + database_label, "--format", "{{.Name}}"});
    if (!names) return std::move(names).error();
    std::vector<std::string> args{"network", "inspect", "--format", isolated_network_format};
    for_each_line(*names, [&](std::string_view name) {
        if (!trim(name).empty()) args.emplace_back(trim(name));
    });
    std::vector<IsolatedNetwork> networks;
    if (args.size() > 4) {
        auto inspected = podman_output(host.podman, std::move(args));
        if (!inspected) return std::move(inspected).error();
        networks = parse_isolated_networks(*inspected);
    }
    if (auto applied = apply_isolation_rules(host.state_root / "networks" / "isolation.rules",
                                             isolation_rules(networks));
        !applied)
        return Error::message("Cannot isolate the projects' networks: " + applied.error().text());
    return {};
}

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
        if (*value && value->value().starts_with('-'))
            return Error::message(std::string(option) + " cannot begin with \"-\" (" +
                                  quote_message(**value) + "); nothing was changed");
    }
    // What an earlier push stored was checked when it was stored.
    auto credentials = resolve_credentials(*type, project, options.credentials, std::nullopt, "unused");
    if (!credentials) return std::move(credentials).error();
    return std::optional<DatabaseType>(*type);
}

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
    Result<std::optional<DatabaseCredentials>> stored_credentials() const;
    Status ensure_network(ProvisionedDatabase& database);
    Status start_container(ProvisionedDatabase& database, const DatabaseCredentials& credentials,
                           std::optional<std::uint16_t> host_port);
    Status wait_until_ready(const DatabaseCredentials& credentials);
    Status apply_changes(ProvisionedDatabase& database, const DatabaseCredentials& current,
                         const DatabaseCredentials& wanted);
    Result<std::string> sql(const DatabaseCredentials& login, const std::string& statement);
    std::optional<std::uint16_t> published_port();
    Error with_logs(Error error);

    const DatabaseRequest& request_;
    const DatabaseSettings& settings_;
    const DatabaseHost& host_;
    const Say& say_;
    const std::string container_;
    const std::string volume_;
};

Result<std::optional<DatabaseCredentials>> DatabaseProvisioner::stored_credentials() const {
    const fs::path path = credentials_file(host_, request_.project, request_.type);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<DatabaseCredentials>();
    auto text = platform::read_file(path);
    if (!text) return std::move(text).error();
    auto parsed = parse_credentials(*text);
    if (!parsed) return Error::message(parsed.error().text() + " (" + display_path(path) + ")");
    return std::optional<DatabaseCredentials>(std::move(*parsed));
}

Status DatabaseProvisioner::ensure_network(ProvisionedDatabase& database) {
    database.network_ = project_network_name(request_.project);
    auto found = exists(host_.podman, {"network", "exists", database.network_});
    if (!found) return std::move(found).error();
    if (!*found) {
        auto made = podman_output(host_.podman,
                                  {"network", "create", "--opt", "isolate=true", "--label",
                                   std::string(database_label) + "=" + request_.project, database.network_});
        if (!made) return std::move(made).error();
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
            if (!database.address_) database.address_ = database_address(subnet);
    return sync_network_isolation(host_);
}

Status DatabaseProvisioner::start_container(ProvisionedDatabase& database,
                                            const DatabaseCredentials& credentials,
                                            std::optional<std::uint16_t> host_port) {
    DatabaseContainer container{request_.project, request_.type,       settings_.image(request_.type),
                                host_port,        request_.open_files, request_.processes,
                                host_.pull_never};
    container.address = database.address_;
    auto outcome = call_podman(host_.podman, database_run_call(container, credentials));
    if (!outcome) return std::move(outcome).error();
    if (outcome->ok) {
        database.made_container_ = true;
        return {};
    }
    // podman leaves a created container behind when the start fails.
    (void)call_podman(host_.podman, PodmanCall{{"rm", "--force", "--time", "0", container_}, {}});
    const std::string detail = first_line(outcome->err);
    if (host_port && outcome->err.find("address already in use") != std::string::npos) {
        say_("Port " + std::to_string(*host_port) +
             " on 127.0.0.1 is taken; publishing the database on a free one");
        return start_container(database, credentials, std::nullopt);
    }
    return Error::message("podman run failed for the database " + container_ +
                          (detail.empty() ? "" : ": " + detail));
}

Status DatabaseProvisioner::wait_until_ready(const DatabaseCredentials& credentials) {
    const auto deadline = std::chrono::steady_clock::now() + settings_.ready_timeout;
    const PodmanCall probe = login_probe_call(request_.type, container_, credentials);
    const std::string_view answer = login_probe_answer(request_.type);
    std::string last;
    while (true) {
        auto outcome = call_podman(host_.podman, probe);
        if (!outcome) return std::move(outcome).error();
        if (outcome->ok && trim(outcome->out) == answer) return {};
        last = outcome->err.empty() ? outcome->out : outcome->err;
        if (std::chrono::steady_clock::now() + probe_interval >= deadline) break;
        std::this_thread::sleep_for(probe_interval);
    }
    return with_logs(Error::message("The database " + container_ + " did not accept a login within " +
                                    std::to_string(settings_.ready_timeout.count()) + " s (" +
                                    database_timeout_setting + ")" +
                                    (last.empty() ? "" : "; its client said: " + first_line(last))));
}

Result<std::string> DatabaseProvisioner::sql(const DatabaseCredentials& login, const std::string& statement) {
    auto outcome = call_podman(host_.podman, sql_call(request_.type, container_, login, statement));
    if (!outcome) return std::move(outcome).error();
    if (!outcome->ok)
        return Error::message("Changing the credentials of the database " + container_ +
                              " failed: " + first_line(outcome->err));
    return std::move(outcome->out);
}

Status DatabaseProvisioner::apply_changes(ProvisionedDatabase& database, const DatabaseCredentials& current,
                                          const DatabaseCredentials& wanted) {
    switch (request_.type) {
    case DatabaseType::postgres: {
        // Logged in with the current credentials throughout: a changed
        // password of the current user is set last, once nothing else needs it.
        auto role = sql(current, postgres_role_exists_sql(wanted));
        if (!role) return std::move(role).error();
        const bool role_exists = !trim(*role).empty();
        if (!role_exists) {
            if (auto made = sql(current, postgres_set_role_sql(wanted, false)); !made)
                return std::move(made).error();
        }
        auto found = sql(current, postgres_database_exists_sql(wanted));
        if (!found) return std::move(found).error();
        if (trim(*found).empty()) {
            if (auto made = sql(current, postgres_create_database_sql(wanted)); !made)
                return std::move(made).error();
        }
        if (role_exists) {
            if (auto set = sql(current, postgres_set_role_sql(wanted, true)); !set)
                return std::move(set).error();
        }
        return {};
    }
    case DatabaseType::mysql: {
        auto applied = sql(current, mysql_apply_sql(wanted));
        if (!applied) return std::move(applied).error();
        return {};
    }
    case DatabaseType::redis: {
        // Redis reads its password from the command line at every start, so
        // a new one needs a new container; the data stays in the volume.
        const std::optional<std::uint16_t> port = published_port();
        auto removed = podman_output(host_.podman, {"rm", "--force", "--time", "10", container_});
        if (!removed) return std::move(removed).error();
        const bool made_before = database.made_container_;
        if (auto started = start_container(database, wanted, port); !started) return started;
        // A container that replaces the owner's is the owner's now: undoing
        // this push must not take the database away.
        database.made_container_ = made_before;
        return {};
    }
    }
    return {};
}

std::optional<std::uint16_t> DatabaseProvisioner::published_port() {
    auto out = podman_output(host_.podman,
                             {"port", container_, std::to_string(traits_of(request_.type).port) + "/tcp"});
    if (!out) return std::nullopt;
    return parse_published_port(*out);
}

Error DatabaseProvisioner::with_logs(Error error) {
    auto logs =
        podman_output(host_.podman, {"logs", "--tail", std::to_string(log_lines_on_failure), container_});
    if (logs && !trim(*logs).empty()) {
        say_("Last lines of the database's log:");
        for_each_line(trim(*logs), [&](std::string_view line) { say_("  | " + std::string(line)); });
    }
    return error;
}

Result<std::unique_ptr<ProvisionedDatabase>> DatabaseProvisioner::run() {
    auto stored = stored_credentials();
    if (!stored) return std::move(stored).error();
    auto resolved = resolve_credentials(request_.type, request_.project, request_.credentials, *stored,
                                        random_password());
    if (!resolved) return std::move(resolved).error();
    const DatabaseCredentials& wanted = resolved->credentials;
    if (request_.type == DatabaseType::redis && (request_.credentials.user || request_.credentials.name))
        say_("Redis has neither users nor database names: --db-user and --db-name are left unused");
    if (auto dns = check_network_dns(host_.podman); !dns) return std::move(dns).error();

    std::unique_ptr<ProvisionedDatabase> database(
        new ProvisionedDatabase(host_, request_.project, request_.type));
    if (auto network = ensure_network(*database); !network) return std::move(network).error();

    auto state =
        podman_output(host_.podman, {"container", "inspect", "--format", "{{.State.Status}}", container_});
    // The credentials the database holds now: those it was made with.
    DatabaseCredentials current = wanted;
    if (!state) {
        auto volume_found = exists(host_.podman, {"volume", "exists", volume_});
        if (!volume_found) return std::move(volume_found).error();
        if (*volume_found && !*stored && request_.type != DatabaseType::redis)
            return Error::message("The data volume " + volume_ +
                                  " exists, but the credentials stored for it in " +
                                  display_path(state_dir(host_, request_.project)) +
                                  " are gone; restore them, or delete the volume to start afresh");
        if (!*volume_found) {
            auto made =
                podman_output(host_.podman, {"volume", "create", "--label",
                                             std::string(database_label) + "=" + request_.project, volume_});
            if (!made) return std::move(made).error();
            database->made_volume_ = true;
            say_("Created the data volume " + volume_);
        }
        // Redis keeps no credentials in its data; the others only read theirs
        // from the variables on the first start, into an empty volume.
        if (*stored && *volume_found && request_.type != DatabaseType::redis) current = **stored;
        say_("Starting the database " + container_);
        const std::uint16_t port = request_.port.value_or(traits_of(request_.type).port);
        if (auto started = start_container(*database, current, port); !started)
            return std::move(started).error();
    } else {
        if (!*stored)
            return Error::message("The database container " + container_ +
                                  " runs, but the credentials stored for it in " +
                                  display_path(state_dir(host_, request_.project)) + " are gone");
        current = **stored;
        if (trim(*state) != "running") {
            say_("Starting the stopped database " + container_);
            if (auto started = podman_output(host_.podman, {"start", container_}); !started)
                return std::move(started).error();
        }
    }

    say_("Waiting for the database " + container_ + " to accept a login");
    if (auto ready = wait_until_ready(current); !ready) return std::move(ready).error();
    if (current != wanted) {
        say_("Applying the changed credentials to the database " + container_);
        if (auto applied = apply_changes(*database, current, wanted); !applied)
            return std::move(applied).error();
        if (auto ready = wait_until_ready(wanted); !ready) return std::move(ready).error();
    }
    if (!*stored || **stored != wanted) {
        const fs::path file = credentials_file(host_, request_.project, request_.type);
        database->made_credentials_ = !*stored;
        if (auto written = write_private_file(file, format_credentials(wanted)); !written)
            return std::move(written).error();
    }
    database->credentials_ = wanted;
    if (resolved->password_is_default)
        say_("The database password is the project's name; choose one with --db-password");
    const std::optional<std::uint16_t> port = published_port();
    say_("The database " + container_ + " is ready on 127.0.0.1:" + (port ? std::to_string(*port) : "?") +
         " of this server (reach it through an SSH tunnel)");
    if (state && request_.port && port != request_.port)
        say_("--db-port " + std::to_string(*request_.port) +
             " is left unused: a running database keeps the port it was made with");
    return database;
}

Result<std::unique_ptr<ProvisionedDatabase>> provision_database(const DatabaseRequest& request,
                                                                const DatabaseSettings& settings,
                                                                const DatabaseHost& host, const Say& say) {
    return DatabaseProvisioner(request, settings, host, say).run();
}

ProvisionedDatabase::~ProvisionedDatabase() {
    if (committed_) return;
    const std::string container = database_container_name(project_, type_);
    if (made_container_)
        (void)call_podman(host_.podman, PodmanCall{{"rm", "--force", "--time", "0", container}, {}});
    if (made_volume_)
        (void)call_podman(host_.podman,
                          PodmanCall{{"volume", "rm", database_volume_name(project_, type_)}, {}});
    // Other containers of the project (the live app) may still use it: then it stays.
    if (made_network_) {
        auto removed = call_podman(host_.podman, PodmanCall{{"network", "rm", network_}, {}});
        // Its subnet is free again: no rule of the agent's may stay bound to it.
        if (removed && removed->ok) (void)sync_network_isolation(host_);
    }
    if (made_credentials_) {
        std::error_code ec;
        fs::remove(credentials_file(host_, project_, type_), ec);
        fs::remove(state_dir(host_, project_), ec);  // only when empty
    }
}

Result<std::pair<std::string, std::string>> ProvisionedDatabase::app_host() const {
    const std::string container = database_container_name(project_, type_);
    auto address = podman_output(
        host_.podman, {"inspect", "--type", "container", "--format",
                       "{{(index .NetworkSettings.Networks \"" + network_ + "\").IPAddress}}", container});
    if (!address) return std::move(address).error();
    const std::string text(trim(*address));
    if (text.empty() || text == "<no value>")
        return Error::message("The database " + container + " has no address on the network " + network_);
    return std::pair<std::string, std::string>(container, text);
}

Result<fs::path> ProvisionedDatabase::app_env_file(const fs::path& project_env_file) const {
    std::set<std::string> keep;
    std::error_code ec;
    if (fs::is_regular_file(project_env_file, ec)) {
        auto text = platform::read_file(project_env_file);
        if (!text) return std::move(text).error();
        keep = names_in_env_file(*text);
    }
    const fs::path file = state_dir(host_, project_) / (std::string(traits_of(type_).name) + ".app.env");
    const EnvVariables variables =
        app_variables(type_, database_container_name(project_, type_), credentials_);
    if (auto written = write_private_file(file, env_file_text(variables, keep)); !written)
        return std::move(written).error();
    return file;
}

Status remove_database_containers(const std::string& project, const DatabaseHost& host, const Say& say) {
    const std::string label = std::string(database_label) + "=" + project;
    auto containers = podman_output(host.podman, {"ps", "--all", "--quiet", "--filter", "label=" + label});
    if (!containers) return std::move(containers).error();
    std::size_t removed = 0;
    for_each_line(*containers, [&](std::string_view id) {
        id = trim(id);
        if (id.empty()) return;
        if (podman_output(host.podman, {"rm", "--force", "--time", "10", std::string(id)})) ++removed;
    });
    if (removed > 0) say("Removed the database container(s) of " + project);
    const std::string network = project_network_name(project);
    auto network_found = exists(host.podman, {"network", "exists", network});
    if (network_found && *network_found) {
        if (auto gone = podman_output(host.podman, {"network", "rm", network}); !gone)
            return std::move(gone).error();
        say("Removed the network " + network);
        if (auto synced = sync_network_isolation(host); !synced) return synced;
    }
    auto volumes = podman_output(host.podman, {"volume", "ls", "--quiet", "--filter", "label=" + label});
    if (!volumes) return std::move(volumes).error();
    std::string names;
    for_each_line(*volumes, [&](std::string_view name) {
        name = trim(name);
        if (!name.empty()) names += " " + std::string(name);
    });
    const fs::path dir = state_dir(host, project);
    std::error_code ec;
    const bool credentials_kept = fs::exists(dir, ec);
    if (names.empty() && !credentials_kept) return {};
    std::string command;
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
