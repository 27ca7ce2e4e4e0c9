/*
 * Turns an uploaded archive into the live release of a project. The options are checked first,
 * then the server's ports, packages and domains, and the rest runs under a lock held per project.
 * There, leftovers of earlier runs are cleared, the release is built, started and checked, the
 * route is switched, and the live record is written. Until that record exists, a return on failure
 * rolls back through destructors, with the old route put back by hand before them. After it, the
 * steps only clean up and report, and their failures do not fail the push.
 */
#include "server/deploy/push.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "server/container/podman.hpp"
#include "server/database/project_databases.hpp"
#include "server/database/provision.hpp"
#include "server/deploy/bootstrap.hpp"
#include "server/deploy/caddy_ports.hpp"
#include "server/deploy/container_names.hpp"
#include "server/deploy/health.hpp"
#include "server/deploy/https_check.hpp"
#include "server/deploy/names.hpp"
#include "server/deploy/output.hpp"
#include "server/deploy/reconcile.hpp"
#include "server/deploy/release_sources.hpp"
#include "server/deploy/releases.hpp"
#include "server/deploy/tools.hpp"
#include "server/deploy/upload_folder.hpp"
#include "server/proxy/caddy.hpp"
#include "server/proxy/site_domain.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Goes to the reconciliation before the deployment and to the pruning after it, so both work to
// the same limit.
constexpr std::size_t releases_kept = 3;
constexpr int log_lines_on_failure = 30;
constexpr int stop_grace_seconds = 10;
constexpr std::chrono::seconds route_timeout{10};
// Measured on a VM where runc refused nproc values close to the hard limit.
constexpr std::uint64_t max_processes = 16384;

struct Request {
    std::string project;
    // The upload, already gone from /tmp: only this run reads it.
    std::shared_ptr<platform::InputFile> upload;
    std::optional<std::string> domain;
    std::string container_base;
    std::uint16_t port = 8080;
    std::optional<DatabaseRequest> database;
};

// The project name comes first because the upload is looked up by it. The first refusal ends the
// checks, and the request then goes away together with the upload it holds.
Result<Request> validate(const ServerPush& push) {
    auto project = upload_folder_project(push.project);
    if (!project) return std::move(project).error();
    Request request;
    request.project = *project;
    auto upload = take_upload(request.project);
    if (!upload) return std::move(upload).error();
    request.upload = std::move(*upload);
    if (push.domain) {
        auto domain = normalized_domain(*push.domain);
        if (!domain) return std::move(domain).error();
        request.domain = std::move(*domain);
    }
    auto database = check_database_options(
        {push.db, push.db_port, {push.db_user, push.db_password, push.db_name}}, *project);
    // Two layers are told apart here: an error means that the options are invalid, while an empty
    // optional means that no database was asked for and leaves request.database unset.
    if (!database) return std::move(database).error();
    if (*database)
        request.database = DatabaseRequest{
            *project, **database, push.db_port, {push.db_user, push.db_password, push.db_name}, {}, {}};
    request.container_base = push.container.value_or(*project);
    if (auto checked = check_container_name(request.container_base); !checked)
        return std::move(checked).error();
    if (push.port) {
        if (*push.port == 0) return Error::message("Invalid port 0");
        request.port = *push.port;
    }
    return request;
}

// Caught before anything is built: the proxy would refuse two sites for one
// domain only once the new release were already running.
Status check_domain_is_free(const Request& request, const ServerSettings& settings) {
    if (!request.domain) return {};
    // A match within the same project is allowed, or no project could be deployed twice with the
    // same domain. The comparison is exact, which works for the requested domain because validate
    // has normalized it.
    for (const RoutedDomain& routed : routed_domains(settings.state_root / "proxy" / "sites")) {
        if (routed.domain == *request.domain && routed.project != request.project)
            return Error::message("The domain " + *request.domain + " is already routed to the project " +
                                  routed.project +
                                  " on this server; remove it there first (wrenlift rm --project " +
                                  routed.project + " --domain " + *request.domain + ")");
    }
    return {};
}

Status make_directory(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Error::os(ec);
    return {};
}

// What one attempt has created so far, removed again unless the attempt
// succeeds: a failed push leaves the server as it found it.
class Attempt {
public:
    Attempt(const Podman& podman, fs::path release_dir, std::string project_label)
        : podman_(podman), release_dir_(std::move(release_dir)), project_label_(std::move(project_label)) {}
    // A copy would run the rollback a second time, and could do so while the original is still in
    // use.
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    // The container goes before the image, since podman by default refuses to remove an image that
    // a container still uses. Results are dropped because a destructor cannot return them and the
    // error that ended the attempt matters more. An empty name means that the step was never
    // reached, so there is nothing to remove.
    ~Attempt() {
        if (committed_) return;
        if (!container_.empty()) (void)podman_.remove_container(container_);
        if (!image_.empty()) {
            (void)podman_.remove_image(image_);
            (void)podman_.remove_dangling_images(project_label_);
        }
        std::error_code ec;
        fs::remove_all(release_dir_, ec);
    }

    void built(std::string image) { image_ = std::move(image); }
    // Only once it is known to be this run's: a container that already had
    // the name belongs to someone else and stays.
    void started(std::string container) { container_ = std::move(container); }
    void commit() { committed_ = true; }

private:
    // Held by reference and used in the destructor, so the Podman object must outlive the attempt;
    // deploy declares it first for that.
    const Podman& podman_;
    fs::path release_dir_;
    std::string project_label_;
    std::string image_;
    std::string container_;
    bool committed_ = false;
};

Error stopped_early(const std::string& container) {
    return Error::message("The container " + container + " stopped before it answered");
}

// Prints the log and hands the error back unchanged, so it can wrap a return value. It has to run
// while the container still exists: in a return statement it is evaluated before the Attempt's
// destructor removes the container.
Error with_logs(const Podman& podman, const std::string& container, Error error) {
    std::string logs(trim(podman.last_logs(container, log_lines_on_failure)));
    if (logs.empty()) return error;
    say("Last lines of the container's log:");
    for_each_line(logs, [](std::string_view line) { say("  | " + std::string(line)); });
    return error;
}

void prune_old_releases(const Podman& podman, const std::string& project, const ProjectPaths& paths,
                        unsigned live) {
    // Failures are ignored, as the release is already live. A folder or image that stays behind is
    // counted again when the next deployment reconciles the project.
    for (unsigned release : releases_to_prune(list_releases(paths.releases), live, releases_kept)) {
        (void)podman.remove_image(image_tag(project, std::to_string(release)));
        std::error_code ec;
        fs::remove_all(paths.releases / std::to_string(release), ec);
    }
}

// podman may create the container and then fail to start it; it is this
// run's to remove only when it carries this run's labels.
bool made_by_this_run(const Podman& podman, const std::string& container, const std::string& project,
                      const std::string& release) {
    // When the list cannot be read the answer is no: leaving a container behind is preferred to
    // removing one that may belong to someone else.
    auto containers = podman.containers();
    if (!containers) return false;
    for (const ContainerEntry& entry : *containers)
        if (entry.name == container) return entry.project == project && entry.release == release;
    return false;
}

// Every container of the project but the new release's: the previous live
// one, and any other a later look finds.
void stop_other_containers(const Podman& podman, const std::string& project, const std::string& keep) {
    // Without a list nothing is stopped and the push still succeeds; the next reconciliation
    // removes the project's containers other than the live one.
    auto containers = podman.containers();
    if (!containers) return;
    for (const ContainerEntry& container : *containers) {
        if (container.project != project || container.name == keep) continue;
        say("Stopping the previous release's container " + container.name);
        (void)podman.stop(container.name, stop_grace_seconds);
        (void)podman.remove_container(container.name);
    }
}

Status deploy(const Request& request, const ServerSettings& settings) {
    const Podman podman(settings.podman);
    const Caddy caddy(settings.proxy, settings.state_root / "proxy", say);
    const ProjectPaths paths = project_paths(settings.state_root, request.project);

    if (auto made = make_directory(paths.lock.parent_path()); !made) return made;
    // The lock is a local declared before the attempt and the databases, so it is released after
    // both have been undone, and a waiting deployment does not start in the middle of a rollback.
    auto lock = platform::FileLock::acquire(paths.lock, [&] {
        say("Another deployment of " + request.project + " is running; waiting for it to finish");
    });
    if (!lock) return std::move(lock).error();
    if (auto made = make_directory(paths.releases); !made) return made;

    // Must run with the lock held: the new container of a push still in progress has neither route
    // nor record, and would be removed here as a leftover.
    auto current = reconcile_project(podman, caddy, request.project, paths, releases_kept);
    if (!current) return std::move(current).error();
    const std::optional<LiveRelease> previous = current->live;
    {
        auto containers = podman.containers();
        if (!containers) return std::move(containers).error();
        if (auto free = check_container_base_free(*containers, request.container_base, request.project);
            !free)
            return free;
    }
    // A project that has a route keeps it: a route left to the previous
    // release's container would answer nothing once that one is stopped.
    std::optional<std::string> domain = request.domain;
    if (!domain && current->route && !current->route->domain.empty()) {
        domain = current->route->domain;
        say("No domain given: " + request.project + " keeps its domain " + *domain);
    }

    auto existing = list_releases(paths.releases);
    // Takes the last folder as the highest, so list_releases has to return them in ascending
    // order. The live release counts too, in case its folder is gone: folders 3 and 4 with release
    // 6 live give 7, and a first push gives 1.
    unsigned release =
        std::max(existing.empty() ? 0u : existing.back(), previous ? previous->release : 0u) + 1;
    const std::string release_name = std::to_string(release);
    const fs::path release_dir = paths.releases / release_name;
    const Labels labels{{"wrenlift.project", request.project}, {"wrenlift.release", release_name}};
    // Made before the attempt, undone after it: the app's container must be
    // gone before the database's network can go.
    std::unique_ptr<ProjectDatabases> databases;
    // Created before unpacking, so that a folder left half filled by a failed unpack is removed as
    // well.
    Attempt attempt(podman, release_dir, "wrenlift.project=" + request.project);

    say("Unpacking release " + release_name + " of " + request.project);
    if (auto unpacked = unpack_release(*request.upload, release_dir, settings); !unpacked) return unpacked;

    const std::string image = image_tag(request.project, release_name);
    say("Building image " + image);
    // Noted before the build starts, because a build that fails half way can leave untagged images
    // that carry the project's label, and the rollback looks for those only when an image name is
    // set.
    attempt.built(image);
    auto built = podman.build(ImageBuild{image, release_dir, labels, settings.pull_never},
                              [](std::string_view line) { say("  " + std::string(line)); });
    if (!built) return built;

    ContainerRun run;
    run.name = request.container_base + "-" + release_name;
    run.image = image;
    run.container_port = request.port;
    run.labels = labels;
    run.network = settings.network;
    run.open_files = platform::hard_limit(platform::ResourceLimit::open_files);
    // The smaller of the hard limit and the cap: a limit of 4096 gives 4096, while a higher one,
    // or none reported, gives 16384.
    run.processes = std::min(platform::hard_limit(platform::ResourceLimit::processes).value_or(max_processes),
                             max_processes);
    const fs::path env_file = release_dir / ".env.production";
    std::error_code ec;
    if (fs::is_regular_file(env_file, ec)) run.env_file = env_file;
    {
        // Without --db too: a project keeps the databases it has.
        auto provisioned = provision_project_databases(
            {request.project, request.database, run.open_files, run.processes}, settings.database,
            {settings.podman, settings.pull_never, settings.state_root, settings.systemd_unit_dir},
            [](std::string_view line) { say(line); });
        if (!provisioned) return std::move(provisioned).error();
        databases = std::move(*provisioned);
    }
    // With databases, their network replaces the one from the settings; without any, the container
    // keeps the configured network and gets no extra hosts or environment files.
    if (!databases->empty()) {
        run.network = databases->network();
        auto hosts = databases->app_hosts();
        if (!hosts) return std::move(hosts).error();
        run.hosts = std::move(*hosts);
        auto app_env = databases->app_env_files(env_file);
        if (!app_env) return std::move(app_env).error();
        run.extra_env_files.insert(run.extra_env_files.end(), app_env->begin(), app_env->end());
    }
    say("Starting container " + run.name);
    if (auto started = podman.run(run); !started) {
        if (!made_by_this_run(podman, run.name, request.project, release_name))
            return std::move(started).error();
        attempt.started(run.name);
        return with_logs(podman, run.name, std::move(started).error());
    }
    attempt.started(run.name);
    auto host_port = podman.published_port(run.name, request.port);
    if (!host_port) {
        // An exited container has no published port left to report.
        const ContainerState state = podman.state(run.name);
        if (state == ContainerState::exited || state == ContainerState::missing)
            return with_logs(podman, run.name, stopped_early(run.name));
        return with_logs(podman, run.name, std::move(host_port).error());
    }

    const std::string host = domain.value_or("localhost");
    if (auto healthy =
            wait_until_healthy(podman, run.name, *host_port, request.port, host, settings.health_timeout);
        !healthy)
        return with_logs(podman, run.name, std::move(healthy).error());

    // Read before the switch, since set_site replaces it. It may be empty when the project had no
    // site, and is then passed back as it is.
    const std::optional<std::string> old_site = caddy.site(request.project);
    const auto switched = std::chrono::steady_clock::now();
    if (domain) {
        auto routed = caddy.set_site(request.project, site_block(*domain, *host_port));
        if (routed) routed = wait_until_routed(settings.proxy.http_port, *host_port, *domain, route_timeout);
        // The old route is restored before returning, because the return destroys the attempt and
        // with it the container that the new route points to.
        if (!routed) {
            (void)caddy.set_site(request.project, old_site);
            return routed;
        }
        say("Routing " + *domain + " to release " + release_name);
    } else {
        say("No domain given: the container is published on 127.0.0.1:" + std::to_string(*host_port) +
            " without a route");
    }

    // Written after the switch. If the agent is killed between the two, the next reconciliation
    // finds the new container through the route and records it; the other order could record a
    // release that never received traffic.
    if (auto recorded = platform::write_file_atomically(paths.live, format_live_release({release, run.name}));
        !recorded) {
        // The new container goes with the failed attempt: no route may be
        // left pointing at it.
        if (domain) (void)caddy.set_site(request.project, old_site);
        return recorded;
    }
    // From here on the new container, image and folder stay. Both commits come after the last step
    // that can fail, so the app and its databases are kept or undone together.
    attempt.commit();
    databases->commit();

    if (previous) {
        // Requests the proxy sent before the switch finish on the old release.
        std::this_thread::sleep_for(settings.drain);
    }
    // Containers are removed before the releases are pruned, since an image still used by an old
    // container could not be removed.
    stop_other_containers(podman, request.project, run.name);
    prune_old_releases(podman, request.project, paths, release);
    say("Release " + release_name + " of " + request.project + " is live");
    // Comes last because it can take as long as https_wait, and by now the release serves whatever
    // the outcome. The time counts from just before the route was changed.
    if (domain && is_served_over_https(*domain)) report_https_readiness(*domain, settings, switched);
    return {};
}

}  // namespace

// Options are checked before anything is installed, so a mistyped one changes no packages. The
// domain check waits until the server is ready but still comes before the build, the longest part
// to waste.
Status run_server_push(const ServerPush& push, const ServerSettings& settings) {
    auto request = validate(push);
    if (!request) return std::move(request).error();
    // Before any package is installed: caddy installed beside a program
    // that holds its ports would not start.
    if (auto ports = check_caddy_ports(settings); !ports) return ports;
    if (auto installed = install_missing_server_packages(); !installed) return installed;
    if (auto ready = check_server_prerequisites(settings); !ready) return ready;
    warn_if_containers_stay_down_after_reboot();
    if (auto free = check_domain_is_free(*request, settings); !free) return free;
    return deploy(*request, settings);
}

}  // namespace wrenlift
