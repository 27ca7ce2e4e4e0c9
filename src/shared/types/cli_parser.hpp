// Parses a command line against a declaration table (cli_declaration.hpp).
#pragma once

#include <string>
#include <utility>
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

// parse_command_line, then the program's record made by read(matches); a
// failure to read it is reported like a usage error.
template <class Program, class Read>
std::variant<Program, CliExit> parse_into(const CliCommand& program, const std::vector<std::string>& args,
                                          Read&& read) {
    auto parsed = parse_command_line(program, args);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return std::move(*exit);
    Result<Program> record = read(std::get<CliMatches>(parsed));
    if (!record) return CliExit{"error: " + record.error().text() + "\n", true, 2};
    return std::move(*record);
}

}  // namespace wrenlift
