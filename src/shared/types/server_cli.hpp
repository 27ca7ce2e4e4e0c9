// The command line of the server agent `wrenlift-server`. The local program
// never parses it; it lives here so that the command lines the local program
// composes and the agent that reads them share one declaration.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "shared/types/cli_exit.hpp"
#include "shared/types/deployment_options.hpp"

namespace wrenlift {

// The nine top-level options: declared for the agent's own use; the local
// program always puts its options after the subcommand.
using ServerOptions = DeploymentOptions;

// The project is required here, so it is always present.
struct ServerPush : DeploymentOptions {
    bool operator==(const ServerPush&) const = default;
};

struct ServerRm {
    std::string project;
    std::string domain;

    bool operator==(const ServerRm&) const = default;
};

using ServerCommands = std::variant<ServerPush, ServerRm>;

struct ServerCli {
    ServerOptions options;
    ServerCommands command;
};

std::variant<ServerCli, CliExit> parse_server_cli(const std::vector<std::string>& args);

}  // namespace wrenlift
