// The texts generated from a declaration table: help screens, the version
// line, usage lines and usage errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/types/cli_declaration.hpp"
#include "shared/types/cli_exit.hpp"

namespace wrenlift {

// The chain of commands from the program down to the one in question, so
// that usage lines name the whole way ("wrenlift push").
using CliPath = std::vector<const CliCommand*>;

// How an option is named in texts: "--port <PORT>", or "--detach" for a flag.
std::string cli_option_display(const CliOption& option);

// "wrenlift-server push [OPTIONS] --project <PROJECT>"
std::string cli_usage(const CliPath& path);

std::string cli_help(const CliPath& path);

// "wrenlift {version}\n"
std::string cli_version(const CliCommand& program);

// text may span several lines (lists of arguments); tip is one line.
CliExit cli_usage_error(const CliPath& path, const std::string& text,
                        const std::optional<std::string>& tip = std::nullopt);

}  // namespace wrenlift
