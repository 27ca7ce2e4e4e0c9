/*
 * Collects the databases one push wires to its release: those kept from earlier pushes and the one
 * the push names. The state folder and podman together decide which are kept, wiring_order sorts
 * them, and each then goes through provision_database. The resulting objects sit in databases_ in
 * the order in which the app's env files are read, so that order decides which variables win.
 * Until commit() is called the whole set is provisional: destroying it destroys each database
 * object, which undoes what that object did.
 */
#include "server/database/project_databases.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "server/database/database_commands.hpp"
#include "server/database/podman_calls.hpp"
#include "server/database/state_files.hpp"

namespace wrenlift {
namespace fs = std::filesystem;
using namespace database_files;
using namespace database_podman;

namespace {

// The order in which kept databases are looked at and reported, and their wiring order where no
// latest one is recorded.
constexpr DatabaseType all_types[] = {DatabaseType::postgres, DatabaseType::mysql, DatabaseType::redis};

}  // namespace

// For kept postgres, mysql and redis, with mysql named and postgres latest: mysql is erased,
// postgres moves behind redis, and mysql is appended, giving redis, postgres, mysql. An empty
// optional equals no type, so without a named or latest one the matching step changes nothing; the
// partition is stable, so the rest keep their order.
std::vector<DatabaseType> wiring_order(std::vector<DatabaseType> kept, std::optional<DatabaseType> named,
                                       std::optional<DatabaseType> latest) {
    std::erase(kept, named);
    std::stable_partition(kept.begin(), kept.end(), [&](DatabaseType type) { return type != latest; });
    if (named) kept.push_back(*named);
    return kept;
}

// An error at any database returns at once, and the ones already provisioned in this call are
// undone as the local set is destroyed.
Result<std::unique_ptr<ProjectDatabases>> provision_project_databases(const ProjectDatabaseRequest& request,
                                                                      const DatabaseSettings& settings,
                                                                      const DatabaseHost& host,
                                                                      const Say& say) {
    std::unique_ptr<ProjectDatabases> databases(new ProjectDatabases);
    databases->state_root_ = host.state_root;
    databases->project_ = request.project;
    if (request.named) databases->named_ = request.named->type;
    const std::string& project = request.project;

    // Kept: each one an earlier push committed, whose container is still
    // there (`rm` takes the containers and keeps the data for a later --db).
    std::vector<DatabaseType> kept;
    std::error_code ec;
    if (fs::is_directory(state_dir(host, project), ec)) {
        std::optional<DatabaseType> latest;
        // A file that is missing or holds an unknown name leaves latest empty; this affects the
        // order alone and does not stop the push.
        if (auto text = platform::read_file(latest_file(host, project)))
            if (auto type = parse_database_type(trim(*text))) latest = *type;
        for (DatabaseType type : all_types) {
            // The named type is provisioned after the loop with the options of this push; taken
            // here as well, it would be wired twice.
            if (request.named && request.named->type == type) continue;
            const std::string container = database_container_name(project, type);
            const std::string kind(traits_of(type).name);
            // The credentials file marks a type that a push committed. A pending file without it
            // comes from a push that ended before its commit, so such a database is reported but
            // not wired to the app.
            const bool committed = fs::exists(credentials_file(host, project, type), ec);
            const bool pending = fs::exists(pending_file(host, project, type), ec);
            if (!committed && !pending) continue;
            auto found = exists(host.podman, {"container", "exists", container});
            if (!found) return std::move(found).error();
            if (!committed) {
                if (*found)
                    say("An interrupted push left the " + kind + " database " + container +
                        ", which no release used; push with --db " + kind +
                        " to use it, or remove it: " + removal_commands(host, project, type));
                continue;
            }
            if (!*found) {
                say("The " + kind + " data of " + project + " is kept from before; push with --db " + kind +
                    " to use it again");
                continue;
            }
            kept.push_back(type);
        }
        kept = wiring_order(kept, std::nullopt, latest);
    }
    for (DatabaseType type : kept) {
        const std::string kind(traits_of(type).name);
        if (request.named)
            say(project + "'s " + kind + " database keeps running beside its " +
                std::string(traits_of(request.named->type).name) +
                " one, and the app still gets its variables; to remove it: " +
                removal_commands(host, project, type));
        else
            say("No --db given: " + project + " keeps its " + kind + " database");
        // A kept database is provisioned without a port or credentials from this push, so that it
        // goes on with its own. The app's limits are still passed along.
        DatabaseRequest keep{project, type, std::nullopt, {}, request.open_files, request.processes};
        auto provisioned = provision_database(keep, settings, host, say);
        if (!provisioned) return std::move(provisioned).error();
        databases->databases_.push_back(std::move(*provisioned));
    }
    if (request.named) {
        DatabaseRequest named = *request.named;
        named.open_files = request.open_files;
        named.processes = request.processes;
        auto provisioned = provision_database(named, settings, host, say);
        if (!provisioned) return std::move(provisioned).error();
        databases->databases_.push_back(std::move(*provisioned));
    }
    return databases;
}

// One database without an address fails the whole list, so the app is not given a hosts file that
// lacks one of them.
Result<std::vector<std::pair<std::string, std::string>>> ProjectDatabases::app_hosts() const {
    std::vector<std::pair<std::string, std::string>> hosts;
    for (const auto& database : databases_) {
        auto host = database->app_host();
        if (!host) return std::move(host).error();
        hosts.push_back(std::move(*host));
    }
    return hosts;
}

// Each file is written as it is asked for, and the list keeps the order of databases_, on which
// the winning of the last one rests.
Result<std::vector<fs::path>> ProjectDatabases::app_env_files(const fs::path& project_env_file) const {
    std::vector<fs::path> files;
    for (const auto& database : databases_) {
        auto file = database->app_env_file(project_env_file);
        if (!file) return std::move(file).error();
        files.push_back(std::move(*file));
    }
    return files;
}

void ProjectDatabases::commit() {
    for (const auto& database : databases_) database->commit();
    // With a single database there is no order to remember. The host object is built only to carry
    // the state root into the path, and a failed write costs no more than the order on a later
    // push.
    if (named_ && databases_.size() > 1) {
        (void)write_private_file(latest_file(DatabaseHost{{}, false, state_root_, {}}, project_),
                                 std::string(traits_of(*named_).name) + "\n");
    }
}

}  // namespace wrenlift
