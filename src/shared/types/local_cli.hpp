// The command line of the local program `wrenlift`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/types/cli_exit.hpp"
#include "shared/types/deployment_options.hpp"

namespace wrenlift {

// The deployment options, plus the directory to deploy and whether to wait.
struct Push : DeploymentOptions {
    std::string path = ".";
    bool detach = false;

    bool operator==(const Push&) const = default;
};

struct Rm {
    std::optional<std::string> project;
    std::optional<std::string> domain;

    bool operator==(const Rm&) const = default;
};

struct Configure {
    bool ssh = false;

    bool operator==(const Configure&) const = default;
};

struct Update {
    bool operator==(const Update&) const = default;
};

using LocalCommands = std::variant<Push, Rm, Configure, Update>;

struct LocalCli {
    LocalCommands command;
};

// args is the whole argument list, the program name first.
std::variant<LocalCli, CliExit> parse_local_cli(const std::vector<std::string>& args);

}  // namespace wrenlift
