#include "local/ssh/agent_command.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "local/ssh/shell_word.hpp"

namespace wrenlift {
namespace {

// Appends " --{option} {value as a shell word}". A value that begins with
// "-" would be read by the agent as an option of its own, so it is joined to
// its option as " --{option}={value}" instead, which the agent reads as that
// option's value whatever follows the "=".
Status append_option(std::string& line, std::string_view long_name, std::string_view value) {
    auto word = shell_word(value);
    if (!word) return std::move(word).error();
    line += " --";
    line += long_name;
    line += value.starts_with('-') ? '=' : ' ';
    line += *word;
    return {};
}

std::optional<std::string> as_text(const std::optional<std::string>& value) { return value; }

std::optional<std::string> as_text(const std::optional<std::uint16_t>& value) {
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

}  // namespace

Result<std::string> build_server_command(const DeploymentOptions& options) {
    if (!options.project) return Error::message("A deployment needs a project name");
    std::string line = std::string(agent_path) + " push";
    // The agent is told the server directory that holds the archive.
    Status status = append_option(line, "project", "/tmp/" + *options.project);
    for_each_deployment_field(options, [&](const DeploymentField& field, const auto& value) {
        if (!status || field.field == "project") return;
        if (auto text = as_text(value)) status = append_option(line, field.long_name, *text);
    });
    if (!status) return std::move(status).error();
    return line;
}

Result<std::string> build_removal_command(const std::string& project, const std::string& domain) {
    std::string line = std::string(agent_path) + " rm";
    for (Status st : {append_option(line, "project", project), append_option(line, "domain", domain)}) {
        if (!st) return std::move(st).error();
    }
    return line;
}

}  // namespace wrenlift
