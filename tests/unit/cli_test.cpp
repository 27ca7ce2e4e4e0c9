/*
 * Pins the command lines of wrenlift and wrenlift-server down to the exact text a user sees. Most
 * tests are tables: each row's arguments are put behind a program name and parsed, and the result
 * is either a record of the command or a CliExit with a text, an output stream and a status. The
 * expected help texts are written out in full, while most expected errors are assembled by one
 * helper. The last tests go below the two programs, to the generic parser, the reader that turns
 * matches into typed fields, and the search for similar names.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/types/cli_matches.hpp"
#include "shared/types/cli_parser.hpp"
#include "shared/types/cli_similar.hpp"
#include "shared/types/local_cli.hpp"
#include "shared/types/server_cli.hpp"

namespace wrenlift {
namespace {

using Args = std::vector<std::string>;

// Brackets keep the boundaries visible in failure messages: an empty value shows as [] and a value
// with a space stays one item, as in [--db-password][p w].
std::string joined(const Args& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

// What a usage error looks like on the terminal.
std::string usage_error(const std::string& text, const std::string& usage, const std::string& tip = "") {
    std::string out = "error: " + text + "\n\n";
    // Without a tip the whole paragraph goes, its blank line included, so the usage follows the
    // error directly.
    if (!tip.empty()) out += "  tip: " + tip + "\n\n";
    return out + "Usage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// Compared byte for byte, so column spacing and the final newline are part of the expectation. The
// usage line has no [OPTIONS], although -h and -V exist: the generated options do not count
// towards it.
const std::string program_help =
    "Deploy applications quickly to your server\n"
    "\n"
    "Usage: wrenlift <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  push\n"
    "  rm\n"
    "  configure\n"
    "  update\n"
    "  help       Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Descriptions begin two spaces after the longest entry, here --db-password <DB_PASSWORD>, so a
// longer option would shift every line. Of the defaults mentioned, only the one for --path is in
// the bracketed form; the others are part of the description text. The braces in the --db line are
// printed literally.
const std::string push_help =
    "Usage: wrenlift push [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --domain <DOMAIN>            Domain for web access (optional for non-web containers)\n"
    "      --path <PATH>                [default: .]\n"
    "      --project <PROJECT>          Project name (defaults to directory name)\n"
    "      --container <CONTAINER>      Container name within the project (defaults to project name)\n"
    "      --port <PORT>                Port for the application (defaults to 8080)\n"
    "      --db <DB>                    Database type to deploy (postgres, mysql, redis) -> the container "
    "name will be {project_name}-{db_type}\n"
    "      --db-port <DB_PORT>          Database port (defaults: postgres=5432, mysql=3306, redis=6379)\n"
    "      --db-user <DB_USER>          Database user (defaults to project name)\n"
    "      --db-password <DB_PASSWORD>  Database password (defaults to project name)\n"
    "      --db-name <DB_NAME>          Database name (defaults to project name)\n"
    "      --detach                     Run deployment in background (don't wait for completion)\n"
    "  -h, --help                       Print help\n";

// Both options may be left out here, so the usage shows [OPTIONS]; the server's rm requires them
// and names them in its usage instead.
const std::string rm_help =
    "Usage: wrenlift rm [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --project <PROJECT>  Project name to remove\n"
    "      --domain <DOMAIN>    Domain to remove\n"
    "  -h, --help               Print help\n";

// The column rule in numbers: the --ssh entry is 11 characters wide with its indent and the -h
// entry is 12, so both descriptions start after 14 characters.
const std::string configure_help =
    "Usage: wrenlift configure [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --ssh   Configure only path to the SSH key\n"
    "  -h, --help  Print help\n";

// With no option of its own, the command gets a usage line without [OPTIONS].
const std::string update_help =
    "Usage: wrenlift update\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// ---------------------------------------------------------------- wrenlift

Push push_with(void (*change)(Push&)) {
    // Starting from the defaults means a case lists only the fields its arguments set, and the
    // comparison then also proves that the other fields were left alone. The parameter is a plain
    // function pointer, so the lambdas passed in cannot capture anything.
    Push push;
    change(push);
    return push;
}

TEST(LocalCli, ParsesCommandsIntoRecords) {
    struct Case {
        Args args;
        LocalCommands expected;
    };
    // Rm is filled by position, project first and domain second, so --domain=d is expected as an
    // empty project followed by "d".
    const Case cases[] = {
        {{"push"}, Push{}},
        {{"push",      "--domain", "app.example.com", "--path",    "/srv/site",
          "--project", "shop",     "--container",     "web",       "--port",
          "3000",      "--db",     "postgres",        "--db-port", "5432",
          "--db-user", "u",        "--db-password",   "p w",       "--db-name",
          "n",         "--detach"},
         push_with([](Push& p) {
             p.domain = "app.example.com";
             p.path = "/srv/site";
             p.project = "shop";
             p.container = "web";
             p.port = 3000;
             p.db = "postgres";
             p.db_port = 5432;
             p.db_user = "u";
             // The space belongs to the value, because the arguments arrive already split.
             p.db_password = "p w";
             p.db_name = "n";
             p.detach = true;
         })},
        {{"push", "--db-name=n", "--db-password=s3=cr=t", "--db-user=u", "--db-port=3306", "--db=mysql",
          "--port=8080", "--container=c", "--project=p", "--path=x", "--domain=d"},
         push_with([](Push& p) {
             p.domain = "d";
             p.path = "x";
             p.project = "p";
             p.container = "c";
             p.port = 8080;
             p.db = "mysql";
             p.db_port = 3306;
             p.db_user = "u";
             // Only the first "=" separates the name from the value; the later ones stay in the
             // password.
             p.db_password = "s3=cr=t";
             p.db_name = "n";
         })},
        {{"push", "--port", "65535"}, push_with([](Push& p) { p.port = 65535; })},
        {{"push", "--port", "0"}, push_with([](Push& p) { p.port = 0; })},
        {{"push", "--port", "080"}, push_with([](Push& p) { p.port = 80; })},
        {{"push", "--db-port", "00065535"}, push_with([](Push& p) { p.db_port = 65535; })},
        {{"push", "--db", "oracle"}, push_with([](Push& p) { p.db = "oracle"; })},
        {{"push", "--path", "../site", "--detach"}, push_with([](Push& p) {
             // The path is kept as typed; the parser does not resolve it.
             p.path = "../site";
             p.detach = true;
         })},
        // Values that start with a dash: a lone "-", negative numbers and
        // anything written after "=".
        {{"push", "--domain", "-"}, push_with([](Push& p) { p.domain = "-"; })},
        {{"push", "--project", "-5"}, push_with([](Push& p) { p.project = "-5"; })},
        {{"push", "--path=--odd"}, push_with([](Push& p) { p.path = "--odd"; })},
        {{"push", "--domain", ""}, push_with([](Push& p) { p.domain = ""; })},
        {{"push", "--project", "caf\xC3\xA9"}, push_with([](Push& p) { p.project = "caf\xC3\xA9"; })},
        {{"rm"}, Rm{}},
        {{"rm", "--project", "shop", "--domain", "shop.example.com"}, Rm{"shop", "shop.example.com"}},
        {{"rm", "--domain=d"}, Rm{std::nullopt, "d"}},
        {{"configure"}, Configure{false}},
        {{"configure", "--ssh"}, Configure{true}},
        {{"update"}, Update{}},
    };
    for (const auto& c : cases) {
        // The first element stands for the program name, as in argv, and is not parsed as an
        // argument.
        Args args{"wrenlift"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse_local_cli(args);
        // Reporting the text and moving on lets the other cases run. It also keeps std::get below
        // from throwing on a result that holds a CliExit.
        if (auto* exit = std::get_if<CliExit>(&parsed)) {
            ADD_FAILURE() << joined(c.args) << " ended with: " << exit->text;
            continue;
        }
        // Compares the whole command, so the wrong kind of command fails just as a wrong field
        // does.
        EXPECT_TRUE(std::get<LocalCli>(parsed).command == c.expected) << joined(c.args);
    }
}

TEST(LocalCli, PrintsHelpAndVersionOnStandardOutput) {
    struct Case {
        Args args;
        // Refers to one of the help constants or to the version text below, so that text has to be
        // declared before the table.
        const std::string& text;
    };
    // The macro is joined to its neighbours as adjacent literals, so it must expand to a string
    // literal.
    const std::string version = "wrenlift " WRENLIFT_VERSION "\n";
    // Help and version take effect as soon as they are reached from the left. In "--help push" the
    // subcommand is never looked at, so the program's help appears; "--version push --nosuch" and
    // "push --help --port abc" likewise succeed despite the bad argument further on. Turned round,
    // "push --port abc --help" is an error, as the table of usage errors shows.
    const Case cases[] = {
        {{"--help"}, program_help},
        {{"-h"}, program_help},
        {{"help"}, program_help},
        {{"help", "help"}, program_help},
        {{"--help", "push"}, program_help},
        {{"-V"}, version},
        {{"--version"}, version},
        {{"--version", "push", "--nosuch"}, version},
        {{"push", "--help"}, push_help},
        {{"push", "-h"}, push_help},
        {{"push", "--domain", "x", "--detach", "-h"}, push_help},
        {{"push", "--help", "--port", "abc"}, push_help},
        {{"help", "push"}, push_help},
        {{"rm", "--help"}, rm_help},
        {{"help", "rm"}, rm_help},
        {{"configure", "-h"}, configure_help},
        {{"help", "configure"}, configure_help},
        {{"update", "--help"}, update_help},
        {{"help", "update"}, update_help},
    };
    for (const auto& c : cases) {
        Args args{"wrenlift"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse_local_cli(args);
        auto* exit = std::get_if<CliExit>(&parsed);
        // Fatal, because the checks below dereference the pointer, which is null when the parse
        // gave a command instead.
        ASSERT_NE(exit, nullptr) << joined(c.args);
        EXPECT_EQ(exit->text, c.text) << joined(c.args);
        EXPECT_FALSE(exit->to_stderr) << joined(c.args);
        EXPECT_EQ(exit->status, 0) << joined(c.args);
    }
}

TEST(LocalCli, WithoutArgumentsShowsHelpAsUsageError) {
    // The second list lacks even the program name, so the parser must not read a first element
    // unchecked. The help still says wrenlift, which shows that the name does not come from the
    // arguments.
    for (const Args& args : {Args{"wrenlift"}, Args{}}) {
        auto parsed = parse_local_cli(args);
        auto* exit = std::get_if<CliExit>(&parsed);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->text, program_help);
        // The text is the same as for --help; only the stream and the status tell a script that
        // nothing was asked for.
        EXPECT_TRUE(exit->to_stderr);
        EXPECT_EQ(exit->status, 2);
    }
}

TEST(LocalCli, ReportsUsageErrors) {
    const std::string program = "wrenlift <COMMAND>";
    const std::string push = "wrenlift push [OPTIONS]";
    struct Case {
        Args args;
        std::string text;
        std::string usage;
        // Left empty when no name is close enough, and the expected text then has no tip
        // paragraph.
        std::string tip = "";
    };
    // What follows an option decides how it is read. A negative number such as -1 is taken as the
    // value of --port and fails later as a number, while -p, --detach and -- are not taken, so the
    // value counts as missing. With no option waiting for it, -1 is itself an unexpected argument.
    // An empty value passed as a separate argument reaches the number check, but "--port=" is
    // refused earlier with its own message. After "--" everything is positional, so even a real
    // option name such as --domain is unexpected there.
    const Case cases[] = {
        // Unknown names, with a suggestion where one is close.
        {{"pusj"}, "unrecognized subcommand 'pusj'", program, "a similar subcommand exists: 'push'"},
        {{"updte"}, "unrecognized subcommand 'updte'", program, "a similar subcommand exists: 'update'"},
        {{"deploy"}, "unrecognized subcommand 'deploy'", program},
        {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'", program},
        {{"help", "rn"}, "unrecognized subcommand 'rn'", program, "a similar subcommand exists: 'rm'"},
        {{"push", "--domian", "x"},
         "unexpected argument '--domian' found",
         push,
         "a similar argument exists: '--domain'"},
        {{"push", "--domian=x"},
         "unexpected argument '--domian' found",
         push,
         "a similar argument exists: '--domain'"},
        {{"push", "--dettach"},
         "unexpected argument '--dettach' found",
         push,
         "a similar argument exists: '--detach'"},
        {{"push", "--db-prot", "1"},
         "unexpected argument '--db-prot' found",
         push,
         "a similar argument exists: '--db-port'"},
        {{"push", "--hlep"},
         "unexpected argument '--hlep' found",
         push,
         "a similar argument exists: '--help'"},
        {{"--verison"},
         "unexpected argument '--verison' found",
         program,
         "a similar argument exists: '--version'"},
        {{"configure", "--sh"},
         "unexpected argument '--sh' found",
         "wrenlift configure [OPTIONS]",
         "a similar argument exists: '--ssh'"},
        {{"push", "--xyz"}, "unexpected argument '--xyz' found", push},
        {{"--domain", "x"}, "unexpected argument '--domain' found", program},
        // No short options but the generated ones, and -V only on the program.
        {{"push", "-p", "80"}, "unexpected argument '-p' found", push},
        {{"-x"}, "unexpected argument '-x' found", program},
        {{"push", "-V"}, "unexpected argument '-V' found", push},
        {{"push", "--version"}, "unexpected argument '--version' found", push},
        {{"push", "-hV"}, "unexpected argument '-hV' found", push},
        {{"push", "-1"}, "unexpected argument '-1' found", push},
        // Ports.
        {{"push", "--port", "65536"},
         "invalid value '65536' for '--port <PORT>': number not in 0..65535",
         push},
        {{"push", "--port", "99999999999999999999999"},
         "invalid value '99999999999999999999999' for '--port <PORT>': number not in 0..65535",
         push},
        {{"push", "--port", "abc"}, "invalid value 'abc' for '--port <PORT>': not a decimal number", push},
        {{"push", "--port", "-1"}, "invalid value '-1' for '--port <PORT>': not a decimal number", push},
        {{"push", "--port", "+1"}, "invalid value '+1' for '--port <PORT>': not a decimal number", push},
        {{"push", "--port", " 1"}, "invalid value ' 1' for '--port <PORT>': not a decimal number", push},
        {{"push", "--port", "1 "}, "invalid value '1 ' for '--port <PORT>': not a decimal number", push},
        {{"push", "--port", "0x10"}, "invalid value '0x10' for '--port <PORT>': not a decimal number", push},
        {{"push", "--port", "1.5"}, "invalid value '1.5' for '--port <PORT>': not a decimal number", push},
        {{"push", "--port", ""}, "invalid value '' for '--port <PORT>': not a decimal number", push},
        {{"push", "--db-port=70000"},
         "invalid value '70000' for '--db-port <DB_PORT>': number not in 0..65535",
         push},
        // Values: missing, empty after "=", given to a flag, given twice.
        {{"push", "--port="}, "equal sign is needed when assigning values to '--port <PORT>'", push},
        {{"push", "--domain="}, "equal sign is needed when assigning values to '--domain <DOMAIN>'", push},
        {{"push", "--domain", "--detach"},
         "a value is required for '--domain <DOMAIN>' but none was supplied",
         push},
        {{"push", "--domain", "-p"},
         "a value is required for '--domain <DOMAIN>' but none was supplied",
         push},
        {{"push", "--domain", "--"},
         "a value is required for '--domain <DOMAIN>' but none was supplied",
         push},
        {{"push", "--port"}, "a value is required for '--port <PORT>' but none was supplied", push},
        {{"rm", "--project"},
         "a value is required for '--project <PROJECT>' but none was supplied",
         "wrenlift rm [OPTIONS]"},
        {{"push", "--detach=yes"}, "unexpected value 'yes' for '--detach' found", push},
        {{"push", "--detach="}, "unexpected value '' for '--detach' found", push},
        {{"configure", "--ssh=true"},
         "unexpected value 'true' for '--ssh' found",
         "wrenlift configure [OPTIONS]"},
        {{"push", "--help=x"}, "unexpected value 'x' for '--help' found", push},
        {{"push", "--domain", "a", "--domain=b"},
         "the argument '--domain <DOMAIN>' cannot be used multiple times",
         push},
        {{"push", "--detach", "--detach"}, "the argument '--detach' cannot be used multiple times", push},
        // Positional arguments: none are declared, not even after "--".
        {{"update", "extra"}, "unexpected argument 'extra' found", "wrenlift update"},
        {{"update", "--force"}, "unexpected argument '--force' found", "wrenlift update"},
        {{"push", "site"}, "unexpected argument 'site' found", push},
        {{"push", "--", "--domain"}, "unexpected argument '--domain' found", push},
        {{"--", "push"}, "unexpected argument 'push' found", program},
        {{"--"},
         "'wrenlift' requires a subcommand but one was not provided\n"
         "  [subcommands: push, rm, configure, update, help]",
         program},
        // The first problem from the left wins.
        {{"push", "-p", "--domian"}, "unexpected argument '-p' found", push},
        {{"push", "--port", "abc", "-p"},
         "invalid value 'abc' for '--port <PORT>': not a decimal number",
         push},
        {{"push", "--port", "abc", "--help"},
         "invalid value 'abc' for '--port <PORT>': not a decimal number",
         push},
    };
    for (const auto& c : cases) {
        Args args{"wrenlift"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse_local_cli(args);
        auto* exit = std::get_if<CliExit>(&parsed);
        ASSERT_NE(exit, nullptr) << joined(c.args);
        // The usage belongs to the command being parsed when the problem was met: "--domain x"
        // before any subcommand shows the program's usage, whereas "push --xyz" shows that of
        // push.
        EXPECT_EQ(exit->text, usage_error(c.text, c.usage, c.tip)) << joined(c.args);
        EXPECT_TRUE(exit->to_stderr) << joined(c.args);
        EXPECT_EQ(exit->status, 2) << joined(c.args);
    }
}

TEST(LocalCli, UsageErrorLayout) {
    // The whole text once, written out, so that the layout itself is pinned.
    auto with_tip = parse_local_cli({"wrenlift", "push", "--domian"});
    // If the parse unexpectedly succeeded, std::get would throw and the test would fail on that.
    EXPECT_EQ(std::get<CliExit>(with_tip).text,
              "error: unexpected argument '--domian' found\n\n"
              "  tip: a similar argument exists: '--domain'\n\n"
              "Usage: wrenlift push [OPTIONS]\n\nFor more information, try '--help'.\n");
    // The second layout differs by the tip and the blank line that goes with it.
    auto without_tip = parse_local_cli({"wrenlift", "push", "-p"});
    EXPECT_EQ(std::get<CliExit>(without_tip).text,
              "error: unexpected argument '-p' found\n\nUsage: wrenlift push [OPTIONS]\n\n"
              "For more information, try '--help'.\n");
}

// ---------------------------------------------------------- wrenlift-server

const std::string server_help =
    "Server-side deployment processor\n"
    "\n"
    "Usage: wrenlift-server [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  push\n"
    "  rm\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --domain <DOMAIN>\n"
    "      --project <PROJECT>\n"
    "      --container <CONTAINER>\n"
    "      --port <PORT>\n"
    "      --db <DB>\n"
    "      --db-port <DB_PORT>\n"
    "      --db-user <DB_USER>\n"
    "      --db-password <DB_PASSWORD>\n"
    "      --db-name <DB_NAME>\n"
    "  -h, --help                       Print help\n"
    "  -V, --version                    Print version\n";

// The required --project stands by name in the usage, and [OPTIONS] covers the rest. In the list
// itself nothing marks it as required.
const std::string server_push_help =
    "Usage: wrenlift-server push [OPTIONS] --project <PROJECT>\n"
    "\n"
    "Options:\n"
    "      --domain <DOMAIN>\n"
    "      --project <PROJECT>\n"
    "      --container <CONTAINER>\n"
    "      --port <PORT>\n"
    "      --db <DB>\n"
    "      --db-port <DB_PORT>\n"
    "      --db-user <DB_USER>\n"
    "      --db-password <DB_PASSWORD>\n"
    "      --db-name <DB_NAME>\n"
    "  -h, --help                       Print help\n";

// Both options are required and named, which leaves nothing for [OPTIONS] to cover; the generated
// --help does not bring it back.
const std::string server_rm_help =
    "Usage: wrenlift-server rm --project <PROJECT> --domain <DOMAIN>\n"
    "\n"
    "Options:\n"
    "      --project <PROJECT>  Project name to remove\n"
    "      --domain <DOMAIN>    Domain to remove\n"
    "  -h, --help               Print help\n";

TEST(ServerCli, ParsesCommandsAndTopLevelOptions) {
    // The record expected when every option is given after push.
    ServerPush full;
    full.domain = "d.example";
    full.project = "/tmp/shop";
    full.container = "web";
    full.port = 8080;
    full.db = "redis";
    full.db_port = 6379;
    full.db_user = "u";
    // The quote has to come through unchanged, since the parser treats it as an ordinary
    // character.
    full.db_password = "it's";
    full.db_name = "n";

    // The record expected when options stand before the subcommand; the fields not set here must
    // stay at their defaults.
    ServerOptions top;
    top.domain = "top.example";
    // Zero is the lowest port accepted and must arrive as a given value.
    top.port = 0;
    top.db_password = "x";

    struct Case {
        Args args;
        // Holds what was given before the subcommand, and is left at its defaults in the rows
        // where nothing was.
        ServerOptions options;
        ServerCommands command;
    };
    // The records are filled by position, and the order differs: ServerPush begins with the domain
    // and then the project, ServerRm with the project and then the domain. Swapping them would
    // still compile, as the values are all text.
    const Case cases[] = {
        {{"push", "--project", "/tmp/shop"}, {}, ServerPush{std::nullopt, "/tmp/shop"}},
        {{"push", "--project", "/tmp/shop", "--domain", "d.example", "--container", "web", "--port", "8080",
          "--db", "redis", "--db-port", "6379", "--db-user", "u", "--db-password", "it's", "--db-name", "n"},
         {},
         full},
        {{"rm", "--project", "shop", "--domain", "shop.example"}, {}, ServerRm{"shop", "shop.example"}},
        {{"rm", "--domain=shop.example", "--project=shop"}, {}, ServerRm{"shop", "shop.example"}},
        // Options before the subcommand belong to the program, not to it.
        {{"--domain", "top.example", "--port", "0", "--db-password=x", "push", "--project", "p"},
         top,
         ServerPush{std::nullopt, "p"}},
    };
    for (const auto& c : cases) {
        Args args{"wrenlift-server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse_server_cli(args);
        if (auto* exit = std::get_if<CliExit>(&parsed)) {
            ADD_FAILURE() << joined(c.args) << " ended with: " << exit->text;
            continue;
        }
        const auto& cli = std::get<ServerCli>(parsed);
        // Both halves are compared because the same option names exist on two levels. In the last
        // case top.example must appear in the options and the domain of push must stay unset, so a
        // value stored on the wrong level, or copied to both, is caught.
        EXPECT_TRUE(cli.options == c.options) << joined(c.args);
        EXPECT_TRUE(cli.command == c.command) << joined(c.args);
    }
}

TEST(ServerCli, PrintsHelpAndVersion) {
    struct Case {
        Args args;
        // A copy rather than a reference, so the version text can be composed inside the table.
        std::string text;
        // The stream and status vary by row here: a bare call prints the same help as --help, but
        // on standard error and with status 2.
        bool to_stderr;
        int status;
    };
    const Case cases[] = {
        {{}, server_help, true, 2},
        {{"--help"}, server_help, false, 0},
        {{"help"}, server_help, false, 0},
        {{"-V"}, "wrenlift-server " WRENLIFT_VERSION "\n", false, 0},
        {{"push", "--help"}, server_push_help, false, 0},
        {{"help", "push"}, server_push_help, false, 0},
        // Help wins over the required arguments, which are checked at the end.
        {{"rm", "-h"}, server_rm_help, false, 0},
        {{"rm", "--domain", "d", "--help"}, server_rm_help, false, 0},
    };
    for (const auto& c : cases) {
        Args args{"wrenlift-server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse_server_cli(args);
        auto* exit = std::get_if<CliExit>(&parsed);
        // Fatal, since the pointer is dereferenced next.
        ASSERT_NE(exit, nullptr) << joined(c.args);
        EXPECT_EQ(exit->text, c.text) << joined(c.args);
        EXPECT_EQ(exit->to_stderr, c.to_stderr) << joined(c.args);
        EXPECT_EQ(exit->status, c.status) << joined(c.args);
    }
}

TEST(ServerCli, ReportsUsageErrors) {
    const std::string program = "wrenlift-server [OPTIONS] <COMMAND>";
    const std::string push = "wrenlift-server push [OPTIONS] --project <PROJECT>";
    const std::string rm = "wrenlift-server rm --project <PROJECT> --domain <DOMAIN>";
    // There is no field for a tip, so every row, the unknown subcommand included, expects an error
    // without a suggestion.
    struct Case {
        Args args;
        std::string text;
        std::string usage;
    };
    // Missing arguments are listed together, one per line and in declaration order, so a bare rm
    // names --project before --domain. The --port in "rm --port 1" is unexpected because the
    // program's options are not passed down to its subcommands. A bad --db-port before push is
    // reported with the program's usage, since push has not been reached yet. Options alone are
    // not enough: "--domain d" still lacks a subcommand.
    const Case cases[] = {
        {{"push"}, "the following required arguments were not provided:\n  --project <PROJECT>", push},
        {{"push", "--domain", "d"},
         "the following required arguments were not provided:\n  --project <PROJECT>",
         push},
        {{"rm"},
         "the following required arguments were not provided:\n  --project <PROJECT>\n  --domain <DOMAIN>",
         rm},
        {{"rm", "--project", "p"},
         "the following required arguments were not provided:\n  --domain <DOMAIN>",
         rm},
        {{"rm", "--domain", "d"},
         "the following required arguments were not provided:\n  --project <PROJECT>",
         rm},
        // A problem met on the way is reported before what is missing.
        {{"rm", "--port", "1"}, "unexpected argument '--port' found", rm},
        {{"push", "--port", "70000"},
         "invalid value '70000' for '--port <PORT>': number not in 0..65535",
         push},
        {{"--db-port", "x", "push", "--project", "p"},
         "invalid value 'x' for '--db-port <DB_PORT>': not a decimal number",
         program},
        {{"--domain", "d"},
         "'wrenlift-server' requires a subcommand but one was not provided\n  [subcommands: push, rm, help]",
         program},
        {{"configure"}, "unrecognized subcommand 'configure'", program},
        {{"push", "--project", "p", "extra"}, "unexpected argument 'extra' found", push},
        {{"push", "--project", "p", "--project", "q"},
         "the argument '--project <PROJECT>' cannot be used multiple times",
         push},
    };
    for (const auto& c : cases) {
        Args args{"wrenlift-server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse_server_cli(args);
        auto* exit = std::get_if<CliExit>(&parsed);
        ASSERT_NE(exit, nullptr) << joined(c.args);
        // The third parameter keeps its empty default, which leaves out the tip paragraph.
        EXPECT_EQ(exit->text, usage_error(c.text, c.usage)) << joined(c.args);
        EXPECT_TRUE(exit->to_stderr) << joined(c.args);
        EXPECT_EQ(exit->status, 2) << joined(c.args);
    }
}

// ------------------------------------------------------------ the machinery

TEST(CliParser, AppliesDefaultsOfEveryKindAndShowsOptionalSubcommand) {
    CliOption port = cli_port_option("port", "port", "PORT", "Listen here");
    // The default is text and goes through the same conversion as a typed value. The leading zero
    // makes that visible: the field reads 443, while the help shows 0443 as written.
    port.default_value = "0443";
    // No description is passed, so the help entry for this option consists of its default alone.
    CliOption name = cli_text_option("name", "name", "NAME");
    name.default_value = "anon";
    // The command declares a subcommand but does not insist on it: parsing without one succeeds
    // below, and the usage shows [COMMAND] in square brackets, where the two real programs show
    // <COMMAND>.
    const CliCommand tool{"tool",
                          "1.0",
                          {},
                          {port, name, cli_flag_option("quiet", "quiet")},
                          {CliCommand{"run", {}, {}, {}, {}, false}},
                          false};

    // Nothing but the program name is given, so whatever the reader returns comes from the
    // defaults.
    auto parsed = parse_command_line(tool, {"tool"});
    // Fatal, because std::get throws if the result holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<CliMatches>(parsed));
    CliFieldReader fields(std::get<CliMatches>(parsed));
    EXPECT_EQ(fields.optional_port("port"), std::optional<std::uint16_t>(443));
    EXPECT_EQ(fields.text("name"), "anon");
    // A flag that was not given reads as false without an error, which means the parser stores a
    // value for a declared flag either way.
    EXPECT_FALSE(fields.flag("quiet"));
    // The reads return plain values and leave their errors in the status, so it says something
    // only once the reads are done.
    EXPECT_TRUE(fields.status().ok());
    // An omitted optional subcommand shows as a null pointer, which callers have to test for.
    EXPECT_EQ(std::get<CliMatches>(parsed).subcommand(), nullptr);

    auto help = parse_command_line(tool, {"tool", "-h"});
    // Shows each form of entry: description with default, default alone, and a flag with neither.
    // The longest entry, --port <PORT>, again sets the column.
    EXPECT_EQ(std::get<CliExit>(help).text,
              "Usage: tool [OPTIONS] [COMMAND]\n"
              "\n"
              "Commands:\n"
              "  run\n"
              "  help  Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "      --port <PORT>  Listen here [default: 0443]\n"
              "      --name <NAME>  [default: anon]\n"
              "      --quiet\n"
              "  -h, --help         Print help\n"
              "  -V, --version      Print version\n");
}

TEST(CliFieldReader, ReportsDeclarationsThatDisagreeWithTheReader) {
    // Filled by hand rather than by the parser, so it can lack fields or hold types that no
    // matching declaration would produce.
    CliMatches matches;
    matches.set("name", std::string("x"));
    matches.set("count", std::uint16_t{3});

    // Reads a required text that was never set. The caller gets an empty string as a placeholder,
    // and only the status reveals the failure.
    CliFieldReader missing(matches);
    EXPECT_EQ(missing.text("path"), "");
    EXPECT_FALSE(missing.flag("detach"));  // a second failure does not replace the first
    ASSERT_FALSE(missing.status().ok());
    // The message names path and not detach, which shows that the first failure was kept.
    EXPECT_EQ(missing.status().error().text(), "The following required argument was not provided: path");

    // A fresh reader is needed for each check, since an error once recorded stays in the status.
    CliFieldReader missing_flag(matches);
    // The returned value does not matter here. Unlike a flag that was declared but not given, one
    // that is absent from the matches altogether is an error.
    missing_flag.flag("ssh");
    ASSERT_FALSE(missing_flag.status().ok());
    EXPECT_EQ(missing_flag.status().error().text(), "The following required argument was not provided: ssh");

    // The field count holds a number, so reading it as text gives nullopt. An absent optional
    // field gives the same value, and only the status separates the two.
    CliFieldReader wrong_type(matches);
    EXPECT_EQ(wrong_type.optional_text("count"), std::nullopt);
    EXPECT_FALSE(wrong_type.status().ok());

    // Here the absence is legitimate: nullopt comes back, the status stays good, and a later read
    // with the right type works.
    CliFieldReader absent_optional(matches);
    EXPECT_EQ(absent_optional.optional_text("domain"), std::nullopt);
    EXPECT_EQ(absent_optional.optional_port("count"), std::optional<std::uint16_t>(3));
    EXPECT_TRUE(absent_optional.status().ok());

    // No subcommand was stored, so asking for a required one returns an error rather than a null
    // pointer.
    auto none = cli_subcommand(matches);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "A subcommand is required but one was not provided.");
}

TEST(CliSimilar, SuggestsOnlyCloseNames) {
    struct Case {
        std::string given;
        std::vector<std::string> candidates;
        std::optional<std::string> expected;
    };
    // The allowed distance grows with the length of the name. "db-pots" is two edits from
    // "db-port" (t to r, s to t) and is still accepted at seven letters, while "pshu", also two
    // edits from "push", is not at four. In the tie, "dp" is one edit from both "db" and "up", so
    // swapping those candidates would change the answer.
    const Case cases[] = {
        {"domian", {"domain", "path"}, "domain"},  // swapped neighbours are one edit
        {"pusj", {"push", "rm"}, "push"},
        {"confgure", {"configure"}, "configure"},  // one missing letter
        {"rn", {"push", "rm"}, "rm"},              // short names allow one edit
        {"xy", {"rm"}, std::nullopt},              // but not two
        {"pshu", {"push"}, std::nullopt},          // two edits are too many for four letters
        {"db-pots", {"db-port", "db-user"}, "db-port"},
        {"deploy", {"push", "rm", "configure", "update", "help"}, std::nullopt},
        {"dp", {"db", "up"}, "db"},  // ties go to the earlier candidate
    };
    for (const auto& c : cases) EXPECT_EQ(most_similar(c.given, c.candidates), c.expected) << c.given;
}

TEST(CliSimilar, EditDistance) {
    struct Case {
        std::string a, b;
        std::size_t distance;
    };
    // A swap of neighbours counts as one edit: "abc" to "acb" is 1, and "abcd" to "badc" is two
    // swaps, where insertions, deletions and replacements alone would need 3. For "kitten" to
    // "sitting" the three edits are k to s, e to i, and an added g.
    const Case cases[] = {
        {"", "", 0},       {"", "abc", 3},      {"abc", "abc", 0},        {"abc", "abd", 1},
        {"abc", "acb", 1}, {"abcd", "badc", 2}, {"kitten", "sitting", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        // The distance must not depend on the order of the arguments, which the pairs of unequal
        // length, such as "" and "abc", test in particular.
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace wrenlift
