/*
 * Removes a deployment by running the agent on the server. Project and domain come from the
 * command line or else from the project file, and both must be known. The removal command is
 * composed, the host registered and the agent's binary uploaded before the agent runs in the
 * foreground; its outcome is the command's outcome.
 */
#include "local/main/rm.hpp"

#include <fmt/format.h>

#include "local/console/console.hpp"
#include "local/main/agent_run.hpp"
#include "local/main/server_connection.hpp"
#include "local/ssh/agent_command.hpp"
#include "local/ssh/known_hosts.hpp"
#include "local/ssh/openssh.hpp"
#include "local/upload/provision.hpp"

namespace wrenlift {

Status run_rm(const Rm& options) {
    auto config = load_server_connection();
    if (!config) return std::move(config).error();
    LocalConfig defaults = load_project_defaults();

    // Each value falls back by itself, so a project named on the command line can be paired with
    // the project file's domain.
    auto project = options.project ? options.project : defaults.project;
    auto domain = options.domain ? options.domain : defaults.domain;
    if (!project || !domain) return Error::message("Project name is empty. Please provide a project name.");

    // Composed first, so that a value the server's shell cannot carry stops
    // the command before any remote step.
    auto removal = build_removal_command(*project, *domain);
    if (!removal) return std::move(removal).error();

    say("Removing deployment for project: " + paint(Out::stdout_stream, Color::bright_cyan, *project));
    if (auto registered = add_to_known_hosts(config->ip); !registered) return registered;
    // The agent does the removal, so its binary has to be in place before run_agent.
    if (auto installed = upload_server_binary(*config); !installed) return installed;

    say(paint(Out::stdout_stream, Color::blue, "🗑️") + " Starting server-side removal...");
    say(paint(Out::stdout_stream, Color::yellow, "📡") +
        fmt::format(" Streaming output from {}:", ssh_target(*config)));
    say("");
    return run_agent(*config, *removal, AgentAction::removal);
}

}  // namespace wrenlift
