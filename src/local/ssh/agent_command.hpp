// The command lines of the server agent, composed here and run on the
// server by ssh. Every value is one shell word, so the agent receives it
// unchanged as one argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/result.hpp"

namespace wrenlift {

// Where the agent lives on every server.
inline constexpr const char* agent_path = "/tmp/wrenlift-server";

struct DeploymentSettings {
    std::optional<std::string> domain;
    std::string project;
    std::optional<std::string> container;
    std::optional<std::uint16_t> port;
    std::optional<std::string> db;
    std::optional<std::uint16_t> db_port;
    std::optional<std::string> db_user;
    std::optional<std::string> db_password;
    std::optional<std::string> db_name;
};

// `/tmp/wrenlift-server push --project '/tmp/{project}'` and then each
// present setting in a fixed order.
Result<std::string> build_server_command(const DeploymentSettings& settings);

// `/tmp/wrenlift-server rm --project '{project}' --domain '{domain}'`.
Result<std::string> build_removal_command(const std::string& project, const std::string& domain);

}  // namespace wrenlift
