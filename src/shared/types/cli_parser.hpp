// Parses a command line against a declaration table (cli_declaration.hpp).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "shared/types/cli_declaration.hpp"
#include "shared/types/cli_exit.hpp"
#include "shared/types/cli_matches.hpp"

namespace wrenlift {

// args is the whole argument list, the program name first (its text is not
// used: messages name the program as declared). Yields the values by field
// name, or what to print and the status to end with.
std::variant<CliMatches, CliExit> parse_command_line(const CliCommand& program,
                                                    const std::vector<std::string>& args);

}  // namespace wrenlift
