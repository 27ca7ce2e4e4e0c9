/*
 * Carries out a push from settings to running agent. run_push merges the command line with the
 * project's defaults, checks everything that can be checked locally, then prepares the server,
 * uploads the archive and the agent, and starts the agent. Each step returns its error at once, so
 * a later step can count on the earlier ones. The project name ties the steps together: it appears
 * in the remote directory, the archive and the log of a detached run.
 */
#include "local/main/push.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "local/console/console.hpp"
#include "local/main/agent_run.hpp"
#include "local/main/server_connection.hpp"
#include "local/ssh/agent_command.hpp"
#include "local/ssh/known_hosts.hpp"
#include "local/ssh/openssh.hpp"
#include "local/ssh/shell_word.hpp"
#include "local/upload/archive.hpp"
#include "local/upload/provision.hpp"
#include "local/upload/working_directory.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "shared/mod/project_name.hpp"

namespace wrenlift {
namespace fs = std::filesystem;
namespace {

// Presence decides, not content: an empty string given on the command line still wins over the
// project file.
template <class T>
std::optional<T> first_of(const std::optional<T>& command_line, const std::optional<T>& project_file) {
    return command_line ? command_line : project_file;
}

std::string highlight(std::string_view value) { return paint(Out::stdout_stream, Color::bright_cyan, value); }

void announce(const std::string& project, const std::optional<std::string>& domain) {
    if (domain)
        say(fmt::format("Deploying to {} domain: {}", highlight(project), highlight(*domain)));
    else
        say(fmt::format("Deploying container {} (no domain)", highlight(project)));
}

// Packs the project into a private temporary directory, copies the archive
// to the server's working directory and removes the local copy, whatever
// happens: the archive may hold secrets such as .env.production.
Status upload_project(const Config& config, const fs::path& project_dir, const std::string& project) {
    // Has to stay in scope until scp has finished, since the archive lies inside it; every return
    // below ends its lifetime.
    auto temp = platform::PrivateTempDir::create();
    if (!temp) return std::move(temp).error();
    auto archive = create_project_tar_gz(project_dir, project, temp->path());
    if (!archive) return std::move(archive).error();
    // The project "shop" goes to /tmp/shop/shop.tar.gz.
    std::string destination = fmt::format("/tmp/{0}/{0}.tar.gz", project);
    // path_text keeps the exact bytes; display_path could replace some and make scp look for
    // another file.
    auto copied = platform::run(scp_command(config, path_text(*archive), destination));
    if (!copied) return std::move(copied).error();
    // Here scp did start but ended with a failure, unlike the error above, which comes from
    // running it at all.
    if (!copied->success()) return Error::message("Failed to upload compressed archive");
    return {};
}

// Leaves the agent running on the server and returns without its outcome. agent_command is pasted
// into a shell line as it stands, so it must already be quoted for the shell.
Status start_detached(const Config& config, const std::string& agent_command, const std::string& project) {
    auto log = shell_word(fmt::format("/tmp/wrenlift-{}.log", project));
    if (!log) return std::move(log).error();
    // nohup lets the agent outlive the login. Both output streams go to the log, so that the
    // background job does not hold the ssh session open. Since the shell does not wait for a job
    // started with "&", success means only that it was launched; how the deployment ends is found
    // in the log.
    auto started =
        platform::run(ssh_command(config, fmt::format("nohup {} > {} 2>&1 &", agent_command, *log)));
    if (!started) return std::move(started).error();
    if (!started->success()) return Error::message("Failed to start background deployment");
    say("");
    say(paint(Out::stdout_stream, Color::green, "✅") + " Background deployment started successfully!");
    say(paint(Out::stdout_stream, Color::cyan, "💡") +
        fmt::format(" Check logs with: ssh {} 'tail -f /tmp/wrenlift-{}.log'", ssh_target(config), project));
    return {};
}

}  // namespace

Status run_push(const Push& options) {
    auto config = load_server_connection();
    if (!config) return std::move(config).error();
    LocalConfig defaults = load_project_defaults();

    // The database settings come from the command line alone.
    DeploymentOptions settings = options;
    // The settings begin as a copy of the command line's, and only fields that have a project
    // default are filled in.
    settings.domain = first_of(options.domain, defaults.domain);
    settings.container = first_of(options.container, defaults.container);
    settings.port = first_of(options.port, defaults.container_port);

    std::error_code ec;
    // Resolves links and fails for a path that does not exist, so a mistyped directory ends the
    // command before the server is touched.
    fs::path project_dir = fs::canonical(options.path, ec);
    if (ec) return Error::os(ec);

    settings.project = first_of(options.project, defaults.project);
    if (!settings.project) {
        auto cwd = platform::current_dir();
        // The name is derived from the path as typed, not from project_dir. An unknown current
        // directory is passed on as none instead of ending the command.
        settings.project = derive_project_name(options.path, cwd ? std::optional(*cwd) : std::nullopt);
    }
    const std::string& project = *settings.project;
    // The name becomes part of paths under /tmp, where a separator in it would lead to a different
    // directory.
    if (!is_single_path_component(project))
        return Error::message(
            fmt::format("Invalid project name '{}': it must be a single path component", project));

    // Composed before anything happens, so that a value the server's shell
    // cannot carry stops the command before any remote step.
    auto agent_command = build_server_command(settings);
    if (!agent_command) return std::move(agent_command).error();
    // Built only to see whether it can be; the text is dropped.
    if (auto remote_dir = working_directory_command(project); !remote_dir) return std::move(remote_dir).error();

    announce(project, settings.domain);

    // Done ahead of the ssh and scp runs below, which connect to this same address.
    if (auto registered = add_to_known_hosts(config->ip); !registered) return registered;

    // Nothing is packed, let alone copied, unless the directory is the login
    // user's alone.
    if (auto made = make_working_directory(*config, project); !made) return made;

    if (auto uploaded = upload_project(*config, project_dir, project); !uploaded) return uploaded;
    // Both uploads must be complete before either branch below starts the agent.
    if (auto installed = upload_server_binary(*config); !installed) return installed;

    std::string target = ssh_target(*config);
    if (options.detach) {
        say(paint(Out::stdout_stream, Color::blue, "🚀") +
            " Starting server-side deployment in background...");
        say(paint(Out::stdout_stream, Color::yellow, "🔄") +
            fmt::format(" Deployment will continue on {}", target));
        // This status reports the launch alone, whereas the foreground run below waits for the
        // agent and returns its result.
        return start_detached(*config, *agent_command, project);
    }
    say(paint(Out::stdout_stream, Color::blue, "🚀") + " Starting server-side deployment...");
    say(paint(Out::stdout_stream, Color::yellow, "📡") + fmt::format(" Streaming output from {}:", target));
    say("");
    return run_agent(*config, *agent_command, AgentAction::deployment);
}

}  // namespace wrenlift
