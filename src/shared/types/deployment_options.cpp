/*
 * Walks the deployment field table in both directions: once to declare a command line option per
 * field, once to read the parsed values back into the record. Both use the same field names, which
 * is what ties a parsed value to its member.
 */
#include "shared/types/deployment_options.hpp"

#include <type_traits>

namespace wrenlift {

std::vector<CliOption> deployment_cli_options(DeploymentHelp help) {
    std::vector<CliOption> options;
    for (const DeploymentField& field : deployment_fields) {
        std::string help_text =
            help == DeploymentHelp::push_help ? std::string(field.push_help) : std::string();
        bool is_port = std::holds_alternative<DeploymentPortMember>(field.member);
        // Both makers must have the same signature for this choice to compile; the member's type
        // alone decides the kind.
        auto make = is_port ? cli_port_option : cli_text_option;
        options.push_back(make(std::string(field.field), std::string(field.long_name),
                               std::string(field.value_name), std::move(help_text)));
    }
    return options;
}

DeploymentOptions read_deployment_options(CliFieldReader& fields) {
    DeploymentOptions options;
    for (const DeploymentField& field : deployment_fields) {
        std::visit(
            [&](auto member) {
                // Decided at compile time for each member type, because a port cannot be assigned
                // to a text member or the reverse.
                if constexpr (std::is_same_v<decltype(member), DeploymentPortMember>)
                    options.*member = fields.optional_port(field.field);
                else
                    options.*member = fields.optional_text(field.field);
            },
            field.member);
    }
    return options;
}

}  // namespace wrenlift
