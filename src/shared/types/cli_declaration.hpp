// The declaration table of a command. One table per command says what it
// accepts; the same table yields the parsing and every text the user sees
// about it (help screen, version line, usage, errors), so the two can never
// drift apart.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wrenlift {

enum class CliValueKind {
    text,  // any string
    port,  // decimal 0..65535
    flag,  // takes no value; false unless given
};

struct CliOption {
    std::string field;       // the name the value is stored under
    std::string long_name;   // without the leading "--"
    std::string value_name;  // shown as <VALUE_NAME>; unused for flags
    CliValueKind kind = CliValueKind::text;
    std::optional<std::string> default_value;
    std::string help;
    bool required = false;
};

struct CliCommand {
    std::string name;
    std::string version;  // empty: no -V/--version
    std::string about;    // empty: the help screen starts with the usage
    std::vector<CliOption> options;
    std::vector<CliCommand> subcommands;
    bool subcommand_required = false;
};

// Shorthands for building tables; field, long name and value name first.
inline CliOption cli_text_option(std::string field, std::string long_name, std::string value_name,
                                 std::string help = {}) {
    CliOption option{std::move(field), std::move(long_name), std::move(value_name)};
    option.help = std::move(help);
    return option;
}

inline CliOption cli_port_option(std::string field, std::string long_name, std::string value_name,
                                 std::string help = {}) {
    CliOption option =
        cli_text_option(std::move(field), std::move(long_name), std::move(value_name), std::move(help));
    option.kind = CliValueKind::port;
    return option;
}

inline CliOption cli_flag_option(std::string field, std::string long_name, std::string help = {}) {
    return {std::move(field), std::move(long_name), {}, CliValueKind::flag, {}, std::move(help)};
}

inline CliOption cli_required(CliOption option) {
    option.required = true;
    return option;
}

}  // namespace wrenlift
