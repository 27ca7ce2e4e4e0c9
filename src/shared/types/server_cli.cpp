#include "shared/types/server_cli.hpp"

#include <utility>

#include "shared/types/cli_parser.hpp"

namespace wrenlift {
namespace {

// The deployment options: what `push` takes and, all optional, what the
// program itself takes before its subcommand.
std::vector<CliOption> deployment_options() {
    return {
        cli_text_option("domain", "domain", "DOMAIN"),
        cli_text_option("project", "project", "PROJECT"),
        cli_text_option("container", "container", "CONTAINER"),
        cli_port_option("port", "port", "PORT"),
        cli_text_option("db", "db", "DB"),
        cli_port_option("db_port", "db-port", "DB_PORT"),
        cli_text_option("db_user", "db-user", "DB_USER"),
        cli_text_option("db_password", "db-password", "DB_PASSWORD"),
        cli_text_option("db_name", "db-name", "DB_NAME"),
    };
}

CliCommand declaration() {
    CliCommand push{"push", {}, {}, deployment_options(), {}, false};
    push.options[1] = cli_required(push.options[1]);
    CliCommand rm{"rm", {}, {}, {
        cli_required(cli_text_option("project", "project", "PROJECT", "Project name to remove")),
        cli_required(cli_text_option("domain", "domain", "DOMAIN", "Domain to remove")),
    }, {}, false};
    return CliCommand{"wrenlift-server", WRENLIFT_VERSION, "Server-side deployment processor",
                      deployment_options(), {std::move(push), std::move(rm)}, true};
}

// Every deployment option but the project, which `push` requires and the
// program's own options leave optional.
template <typename Deployment>
void read_optional_deployment_fields(CliFieldReader& fields, Deployment& deployment) {
    deployment.domain = fields.optional_text("domain");
    deployment.container = fields.optional_text("container");
    deployment.port = fields.optional_port("port");
    deployment.db = fields.optional_text("db");
    deployment.db_port = fields.optional_port("db_port");
    deployment.db_user = fields.optional_text("db_user");
    deployment.db_password = fields.optional_text("db_password");
    deployment.db_name = fields.optional_text("db_name");
}

Result<ServerCommands> command_from(const std::string& name, const CliMatches& matches) {
    CliFieldReader fields(matches);
    ServerCommands command;
    if (name == "push") {
        ServerPush push;
        push.project = fields.text("project");
        read_optional_deployment_fields(fields, push);
        command = std::move(push);
    } else if (name == "rm") {
        ServerRm rm;
        rm.project = fields.text("project");
        rm.domain = fields.text("domain");
        command = std::move(rm);
    } else {
        return Error::message("The subcommand '" + name + "' wasn't recognized");
    }
    if (!fields.status()) return fields.status().error();
    return command;
}

Result<ServerOptions> options_from(const CliMatches& matches) {
    CliFieldReader fields(matches);
    ServerOptions options;
    options.project = fields.optional_text("project");
    read_optional_deployment_fields(fields, options);
    if (!fields.status()) return fields.status().error();
    return options;
}

}  // namespace

std::variant<ServerCli, CliExit> parse_server_cli(const std::vector<std::string>& args) {
    static const CliCommand program = declaration();
    auto parsed = parse_command_line(program, args);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return std::move(*exit);
    const CliMatches& matches = std::get<CliMatches>(parsed);

    auto options = options_from(matches);
    if (!options) return CliExit{"error: " + options.error().text() + "\n", true, 2};
    auto subcommand = cli_subcommand(matches);
    Result<ServerCommands> command = subcommand ? command_from(subcommand->first, *subcommand->second)
                                                : Result<ServerCommands>(subcommand.error());
    if (!command) return CliExit{"error: " + command.error().text() + "\n", true, 2};
    return ServerCli{std::move(*options), std::move(*command)};
}

}  // namespace wrenlift
