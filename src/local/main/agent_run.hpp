// Running the server agent in the foreground through ssh: its output shown
// line by line as it comes, its errors shown after a failed run.
#pragma once

#include <string>

#include "base/result.hpp"
#include "shared/config/config.hpp"

namespace wrenlift {

enum class AgentAction { deployment, removal };

Status run_agent(const Config& config, const std::string& command_line, AgentAction action);

}  // namespace wrenlift
