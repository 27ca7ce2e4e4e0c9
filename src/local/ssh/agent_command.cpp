#include "local/ssh/agent_command.hpp"

#include <string_view>

#include "local/ssh/shell_word.hpp"

namespace wrenlift {
namespace {

// Appends " {option} {value as a shell word}".
Status append_option(std::string& line, std::string_view option, std::string_view value) {
    auto word = shell_word(value);
    if (!word) return std::move(word).error();
    line += ' ';
    line += option;
    line += ' ';
    line += *word;
    return {};
}

Status append_optional(std::string& line, std::string_view option, const std::optional<std::string>& value) {
    if (!value) return {};
    return append_option(line, option, *value);
}

Status append_optional(std::string& line, std::string_view option, const std::optional<std::uint16_t>& value) {
    if (!value) return {};
    return append_option(line, option, std::to_string(*value));
}

}  // namespace

Result<std::string> build_server_command(const DeploymentSettings& s) {
    std::string line = std::string(agent_path) + " push";
    for (Status st : {append_option(line, "--project", "/tmp/" + s.project),
                      append_optional(line, "--domain", s.domain),
                      append_optional(line, "--container", s.container),
                      append_optional(line, "--port", s.port),
                      append_optional(line, "--db", s.db),
                      append_optional(line, "--db-port", s.db_port),
                      append_optional(line, "--db-user", s.db_user),
                      append_optional(line, "--db-password", s.db_password),
                      append_optional(line, "--db-name", s.db_name)}) {
        if (!st) return std::move(st).error();
    }
    return line;
}

Result<std::string> build_removal_command(const std::string& project, const std::string& domain) {
    std::string line = std::string(agent_path) + " rm";
    for (Status st : {append_option(line, "--project", project), append_option(line, "--domain", domain)}) {
        if (!st) return std::move(st).error();
    }
    return line;
}

}  // namespace wrenlift
