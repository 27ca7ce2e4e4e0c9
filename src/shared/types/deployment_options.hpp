// The settings of one deployment, declared once: the push command line of
// both programs and the agent command line that the local program composes
// are all made from the table below, so they cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/types/cli_declaration.hpp"
#include "shared/types/cli_matches.hpp"

namespace wrenlift {

struct DeploymentOptions {
    std::optional<std::string> domain;
    std::optional<std::string> project;
    std::optional<std::string> container;
    std::optional<std::uint16_t> port;
    std::optional<std::string> db;
    std::optional<std::uint16_t> db_port;
    std::optional<std::string> db_user;
    std::optional<std::string> db_password;
    std::optional<std::string> db_name;

    bool operator==(const DeploymentOptions&) const = default;
};

using DeploymentTextMember = std::optional<std::string> DeploymentOptions::*;
using DeploymentPortMember = std::optional<std::uint16_t> DeploymentOptions::*;

struct DeploymentField {
    std::string_view field;       // the name it is stored and read under
    std::string_view long_name;   // the option, without "--"
    std::string_view value_name;  // shown as <VALUE_NAME>
    std::string_view push_help;   // the help text of `wrenlift push`; the agent has none
    std::variant<DeploymentTextMember, DeploymentPortMember> member;
};

// In the order of the push help screen and of the agent's options.
inline constexpr std::array<DeploymentField, 9> deployment_fields{{
    {"domain", "domain", "DOMAIN", "Domain for web access (optional for non-web containers)",
     &DeploymentOptions::domain},
    {"project", "project", "PROJECT", "Project name (defaults to directory name)",
     &DeploymentOptions::project},
    {"container", "container", "CONTAINER", "Container name within the project (defaults to project name)",
     &DeploymentOptions::container},
    {"port", "port", "PORT", "Port for the application (defaults to 8080)", &DeploymentOptions::port},
    {"db", "db", "DB",
     "Database type to deploy (postgres, mysql, redis) -> the container name will be "
     "{project_name}-{db_type}",
     &DeploymentOptions::db},
    {"db_port", "db-port", "DB_PORT", "Database port (defaults: postgres=5432, mysql=3306, redis=6379)",
     &DeploymentOptions::db_port},
    {"db_user", "db-user", "DB_USER", "Database user (defaults to project name)",
     &DeploymentOptions::db_user},
    {"db_password", "db-password", "DB_PASSWORD", "Database password (defaults to project name)",
     &DeploymentOptions::db_password},
    {"db_name", "db-name", "DB_NAME", "Database name (defaults to project name)",
     &DeploymentOptions::db_name},
}};

enum class DeploymentHelp { push_help, none };

// The nine options, all optional, in table order.
std::vector<CliOption> deployment_cli_options(DeploymentHelp help);

// Each field taken out of the parser's result by its name.
DeploymentOptions read_deployment_options(CliFieldReader& fields);

// Calls visit(field, value) for every field in table order, value being the
// member's std::optional of text or port.
template <class Visit>
void for_each_deployment_field(const DeploymentOptions& options, Visit&& visit) {
    for (const DeploymentField& field : deployment_fields)
        std::visit([&](auto member) { visit(field, options.*member); }, field.member);
}

}  // namespace wrenlift
