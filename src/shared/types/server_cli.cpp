/*
 * Declares the agent's command line as a table, parses the arguments against it with parse_into,
 * and reads the matches into a ServerCli. Top-level options come from the outer matches, the
 * command from the subcommand's own matches. The readers look values up by the table's field
 * names, so both must change together; a failed read ends as an error text with status 2.
 */
#include "shared/types/server_cli.hpp"

#include <utility>

#include "shared/types/cli_parser.hpp"

namespace wrenlift {
namespace {

CliCommand server_declaration() {
    // The same options as the program's own, but the project is required.
    std::vector<CliOption> push_options = deployment_cli_options(DeploymentHelp::none);
    // Found by field name, not position, so reordering the shared table is harmless, but renaming
    // the field would silently leave the project optional.
    for (CliOption& option : push_options)
        if (option.field == "project") option = cli_required(std::move(option));
    CliCommand push{"push", {}, {}, std::move(push_options), {}, false};
    CliCommand rm{
        "rm",
        {},
        {},
        {
            cli_required(cli_text_option("project", "project", "PROJECT", "Project name to remove")),
            cli_required(cli_text_option("domain", "domain", "DOMAIN", "Domain to remove")),
        },
        {},
        false};
    // Here the project stays optional, unlike in push; the final true makes a subcommand
    // mandatory.
    return CliCommand{"wrenlift-server",
                      WRENLIFT_VERSION,
                      "Server-side deployment processor",
                      deployment_cli_options(DeploymentHelp::none),
                      {std::move(push), std::move(rm)},
                      true};
}

ServerPush read_server_push(CliFieldReader& fields) {
    ServerPush push;
    // Fills only the base part, which is everything, as ServerPush adds no members.
    static_cast<DeploymentOptions&>(push) = read_deployment_options(fields);
    return push;
}

ServerRm read_server_rm(CliFieldReader& fields) { return ServerRm{fields.text("project"), fields.text("domain")}; }

Result<ServerCommands> server_command_from(const std::string& name, const CliMatches& matches) {
    if (name == "push") return cli_read_record<ServerCommands>(matches, read_server_push);
    if (name == "rm") return cli_read_record<ServerCommands>(matches, read_server_rm);
    // A subcommand added to the table also needs a branch above, or choosing it ends here.
    return cli_unrecognized_subcommand(name);
}

// The program's own options and the subcommand's.
Result<ServerCli> read_server_cli(const CliMatches& matches) {
    auto options = cli_read_record<ServerOptions>(matches, read_deployment_options);
    if (!options) return std::move(options).error();
    auto command = cli_subcommand_record<ServerCommands>(matches, server_command_from);
    if (!command) return std::move(command).error();
    return ServerCli{std::move(*options), std::move(*command)};
}

}  // namespace

std::variant<ServerCli, CliExit> parse_server_cli(const std::vector<std::string>& args) {
    static const CliCommand program = server_declaration();
    return parse_into<ServerCli>(program, args, read_server_cli);
}

}  // namespace wrenlift
