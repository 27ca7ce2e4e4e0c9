// The program's body: parse the command line and run exactly one command.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "shared/types/cli_exit.hpp"

namespace wrenlift {

// Either the parser's own ending (help, version, usage error) or the
// command's outcome.
using BodyOutcome = std::variant<CliExit, Status>;

asio::awaitable<BodyOutcome> program_body(std::vector<std::string> args);

}  // namespace wrenlift
