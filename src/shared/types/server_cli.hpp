// The command line of the server agent `wrenlift-server`. The local program
// never parses it; it lives here so that the command lines the local program
// composes and the agent that reads them share one declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/types/cli_exit.hpp"

namespace wrenlift {

// The nine top-level options: declared for the agent's own use; the local
// program always puts its options after the subcommand.
struct ServerOptions {
    std::optional<std::string> domain;
    std::optional<std::string> project;
    std::optional<std::string> container;
    std::optional<std::uint16_t> port;
    std::optional<std::string> db;
    std::optional<std::uint16_t> db_port;
    std::optional<std::string> db_user;
    std::optional<std::string> db_password;
    std::optional<std::string> db_name;

    bool operator==(const ServerOptions&) const = default;
};

struct ServerPush {
    std::optional<std::string> domain;
    std::string project;
    std::optional<std::string> container;
    std::optional<std::uint16_t> port;
    std::optional<std::string> db;
    std::optional<std::uint16_t> db_port;
    std::optional<std::string> db_user;
    std::optional<std::string> db_password;
    std::optional<std::string> db_name;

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
