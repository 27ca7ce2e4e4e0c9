// The command lines of the server agent, composed here and run on the
// server by ssh. Every value is one shell word, so the agent receives it
// unchanged as one argument.
#pragma once

#include <string>

#include "base/result.hpp"
#include "shared/types/deployment_options.hpp"

namespace wrenlift {

// Where the agent lives on every server.
inline constexpr const char* agent_path = "/tmp/wrenlift-server";

// `/tmp/wrenlift-server push --project '/tmp/{project}'` and then each
// present option in the order of the deployment table. The project name
// must be present: it is resolved before a deployment is composed.
Result<std::string> build_server_command(const DeploymentOptions& options);

// `/tmp/wrenlift-server rm --project '{project}' --domain '{domain}'`.
Result<std::string> build_removal_command(const std::string& project, const std::string& domain);

}  // namespace wrenlift
