/*
 * Declares the commands of the local program and turns a parsed command line into one typed
 * record. The parser checks the words against the declaration first; the matches then go to the
 * reader for the subcommand's name, which asks for values by field name. Names in the declaration
 * and in the readers must therefore stay in step.
 */
#include "shared/types/local_cli.hpp"

#include <utility>

#include "shared/types/cli_parser.hpp"

namespace wrenlift {
namespace {

CliCommand declaration() {
    // The deployment options with the directory to deploy after the domain,
    // where the help screen has always shown it, and the detach flag last.
    std::vector<CliOption> push_options = deployment_cli_options(DeploymentHelp::push_help);
    // Position 1 is after the domain only while the domain is first in the deployment field table.
    // The "." is the default, so read_push finds a path even when none was given.
    push_options.insert(push_options.begin() + 1,
                        CliOption{"path", "path", "PATH", CliValueKind::text, ".", {}});
    push_options.push_back(
        cli_flag_option("detach", "detach", "Run deployment in background (don't wait for completion)"));
    // The empty version means that "--version" is refused after "push", though it is accepted
    // before it. The same goes for the other subcommands.
    CliCommand push{"push", {}, {}, std::move(push_options), {}, false};
    CliCommand rm{"rm",
                  {},
                  {},
                  {
                      cli_text_option("project", "project", "PROJECT", "Project name to remove"),
                      cli_text_option("domain", "domain", "DOMAIN", "Domain to remove"),
                  },
                  {},
                  false};
    CliCommand configure{"configure",
                         {},
                         {},
                         {
                             cli_flag_option("ssh", "ssh", "Configure only path to the SSH key"),
                         },
                         {},
                         false};
    CliCommand update{"update", {}, {}, {}, {}, false};
    // The final true makes a subcommand mandatory, so a bare "wrenlift" prints its help to
    // standard error and ends with status 2.
    return CliCommand{"wrenlift",
                      WRENLIFT_VERSION,
                      "Deploy applications quickly to your server",
                      {},
                      {std::move(push), std::move(rm), std::move(configure), std::move(update)},
                      true};
}

Push read_push(CliFieldReader& fields) {
    Push push;
    // Assigns just the shared base part; path and detach are not in the field table and are read
    // separately.
    static_cast<DeploymentOptions&>(push) = read_deployment_options(fields);
    push.path = fields.text("path");
    push.detach = fields.flag("detach");
    return push;
}

// Needs a branch for each subcommand in the declaration. One that is declared but not handled here
// would pass the parser and then end in the error at the bottom.
Result<LocalCommands> command_from(const std::string& name, const CliMatches& matches) {
    if (name == "push") return cli_read_record<LocalCommands>(matches, read_push);
    if (name == "rm")
        return cli_read_record<LocalCommands>(matches, [](CliFieldReader& fields) {
            // Neither option is required in the declaration, so both may be empty here.
            return Rm{fields.optional_text("project"), fields.optional_text("domain")};
        });
    if (name == "configure")
        return cli_read_record<LocalCommands>(
            matches, [](CliFieldReader& fields) { return Configure{fields.flag("ssh")}; });
    // Update has no fields, so there is nothing to read from the matches.
    if (name == "update") return LocalCommands(Update{});
    return cli_unrecognized_subcommand(name);
}

Result<LocalCli> read_local_cli(const CliMatches& matches) {
    auto command = cli_subcommand_record<LocalCommands>(matches, command_from);
    if (!command) return std::move(command).error();
    return LocalCli{std::move(*command)};
}

}  // namespace

std::variant<LocalCli, CliExit> parse_local_cli(const std::vector<std::string>& args) {
    // Built on the first call and kept for the rest of the run, so later calls reuse the same
    // declaration.
    static const CliCommand program = declaration();
    return parse_into<LocalCli>(program, args, read_local_cli);
}

}  // namespace wrenlift
