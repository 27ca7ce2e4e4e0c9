// Keeps the agent on the server as a command, so that it can be asked about
// the projects at any time, also after a reboot has emptied /tmp where each
// push uploads it.
#pragma once

#include <filesystem>
#include <optional>

namespace wrenlift {

struct AgentCommandPaths {
    std::filesystem::path program;  // {root}/lib/wrenlift/wrenlift-server
    std::filesystem::path command;  // {root}/bin/wrenlift-server, a link to program
};

AgentCommandPaths agent_command_paths(const std::filesystem::path& install_root);

// What is at the command's path, as far as deciding about the link goes.
enum class CommandPathHolds { nothing, link, something_else };
enum class LinkStep { keep, make, leave_alone };

// A link to the program stays; no file, or a link elsewhere (an older
// layout, a removed install), gets the link; anything else is the owner's.
LinkStep link_step(CommandPathHolds holds, const std::optional<std::filesystem::path>& link_target,
                   const std::filesystem::path& program);

// Copies the running agent to the program's path when what is there differs
// from it, and links the command to it. Runs as root; a failure is one
// warning and never stops the push or rm that called it.
void install_agent_command(const std::filesystem::path& install_root);

}  // namespace wrenlift
