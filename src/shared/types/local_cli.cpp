#include "shared/types/local_cli.hpp"

#include <utility>

#include "shared/types/cli_parser.hpp"

namespace wrenlift {
namespace {

CliCommand declaration() {
    CliCommand push{"push", {}, {}, {
        cli_text_option("domain", "domain", "DOMAIN",
                        "Domain for web access (optional for non-web containers)"),
        CliOption{"path", "path", "PATH", CliValueKind::text, ".", {}},
        cli_text_option("project", "project", "PROJECT", "Project name (defaults to directory name)"),
        cli_text_option("container", "container", "CONTAINER",
                    "Container name within the project (defaults to project name)"),
        cli_port_option("port", "port", "PORT", "Port for the application (defaults to 8080)"),
        cli_text_option("db", "db", "DB",
                    "Database type to deploy (postgres, mysql, redis) -> the container name will be "
                    "{project_name}-{db_type}"),
        cli_port_option("db_port", "db-port", "DB_PORT",
                    "Database port (defaults: postgres=5432, mysql=3306, redis=6379)"),
        cli_text_option("db_user", "db-user", "DB_USER", "Database user (defaults to project name)"),
        cli_text_option("db_password", "db-password", "DB_PASSWORD",
                        "Database password (defaults to project name)"),
        cli_text_option("db_name", "db-name", "DB_NAME", "Database name (defaults to project name)"),
        cli_flag_option("detach", "detach", "Run deployment in background (don't wait for completion)"),
    }, {}, false};
    CliCommand rm{"rm", {}, {}, {
        cli_text_option("project", "project", "PROJECT", "Project name to remove"),
        cli_text_option("domain", "domain", "DOMAIN", "Domain to remove"),
    }, {}, false};
    CliCommand configure{"configure", {}, {}, {
        cli_flag_option("ssh", "ssh", "Configure only path to the SSH key"),
    }, {}, false};
    CliCommand update{"update", {}, {}, {}, {}, false};
    return CliCommand{"wrenlift", WRENLIFT_VERSION, "Deploy applications quickly to your server", {},
                      {std::move(push), std::move(rm), std::move(configure), std::move(update)}, true};
}

Result<LocalCommands> command_from(const std::string& name, const CliMatches& matches) {
    CliFieldReader fields(matches);
    LocalCommands command;
    if (name == "push") {
        Push push;
        push.domain = fields.optional_text("domain");
        push.path = fields.text("path");
        push.project = fields.optional_text("project");
        push.container = fields.optional_text("container");
        push.port = fields.optional_port("port");
        push.db = fields.optional_text("db");
        push.db_port = fields.optional_port("db_port");
        push.db_user = fields.optional_text("db_user");
        push.db_password = fields.optional_text("db_password");
        push.db_name = fields.optional_text("db_name");
        push.detach = fields.flag("detach");
        command = std::move(push);
    } else if (name == "rm") {
        command = Rm{fields.optional_text("project"), fields.optional_text("domain")};
    } else if (name == "configure") {
        command = Configure{fields.flag("ssh")};
    } else if (name == "update") {
        command = Update{};
    } else {
        return Error::message("The subcommand '" + name + "' wasn't recognized");
    }
    if (!fields.status()) return fields.status().error();
    return command;
}

}  // namespace

std::variant<LocalCli, CliExit> parse_local_cli(const std::vector<std::string>& args) {
    static const CliCommand program = declaration();
    auto parsed = parse_command_line(program, args);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return std::move(*exit);
    const CliMatches& matches = std::get<CliMatches>(parsed);

    auto subcommand = cli_subcommand(matches);
    Result<LocalCommands> command = subcommand ? command_from(subcommand->first, *subcommand->second)
                                               : Result<LocalCommands>(subcommand.error());
    if (!command) return CliExit{"error: " + command.error().text() + "\n", true, 2};
    return LocalCli{std::move(*command)};
}

}  // namespace wrenlift
