/*
 * Fixes, character for character, the command lines that the local side sends to the agent on the
 * server. Quoting of a single value comes first, because the lines expected from both builders
 * contain values in that form. The command tests then settle the order of the options, which
 * settings appear, and how a value that begins with "-" is attached. One of them also hands the
 * words to the agent's parser, so that builder and parser keep to the same convention.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "local/ssh/agent_command.hpp"
#include "local/ssh/shell_word.hpp"
#include "shared/types/server_cli.hpp"

namespace wrenlift {
namespace {

TEST(ShellWord, QuotesEveryValueAsOneWord) {
    struct Case {
        std::string value;
        std::string word;
    };
    // Between single quotes the shell takes each character literally except the quote itself, so a
    // quote closes the word, adds an escaped one and opens it again: it's becomes 'it', \' and 's'
    // written side by side. The empty value still needs '', or it would vanish as a word.
    const Case cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", R"('it'\''s')"},
        {"$(rm -rf /); `id` \"x\"", "'$(rm -rf /); `id` \"x\"'"},
        {"line\nbreak", "'line\nbreak'"},
        {"''", R"(''\'''\''')"},
    };
    for (const auto& c : cases) {
        auto word = shell_word(c.value);
        ASSERT_TRUE(word) << c.value;
        EXPECT_EQ(*word, c.word);
    }
}

TEST(ShellWord, RefusesNulByte) {
    // The explicit length keeps the NUL in the string; built from the literal alone it would end
    // after "a".
    auto word = shell_word(std::string("a\0b", 3));
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error().source(), ErrorSource::message);
}

TEST(AgentCommand, OnlyProjectGivesMinimalLine) {
    auto line = build_server_command({.project = "site"});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "/tmp/wrenlift-server push --project '/tmp/site'");
}

TEST(AgentCommand, PresentSettingsInFixedOrder) {
    // Port 0 is set and must be written, so presence cannot be judged by a non-zero number.
    DeploymentOptions all{
        .domain = "example.com",
        .project = "shop",
        .container = "web",
        .port = 0,
        .db = "postgres",
        .db_port = 65535,
        .db_user = "admin",
        .db_password = "p'w d",
        .db_name = "shopdb",
    };
    auto line = build_server_command(all);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "/tmp/wrenlift-server push --project '/tmp/shop' --domain 'example.com' --container 'web' "
              "--port '0' --db 'postgres' --db-port '65535' --db-user 'admin' --db-password 'p'\\''w d' "
              "--db-name 'shopdb'");

    auto some = build_server_command({.project = "shop", .port = 8080, .db_name = "x"});
    ASSERT_TRUE(some);
    EXPECT_EQ(*some, "/tmp/wrenlift-server push --project '/tmp/shop' --port '8080' --db-name 'x'");
}

TEST(AgentCommand, RemovalUsesBareProjectName) {
    // An empty domain is still passed as '', and the project goes without the /tmp/ that a push
    // puts before it.
    auto line = build_removal_command("shop", "");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "/tmp/wrenlift-server rm --project 'shop' --domain ''");
}

// The agent's parser takes a word that begins with "-" for an option, not for
// the value of the option before it: such a value must travel joined to it.
TEST(AgentCommand, ValueThatLooksLikeAnOptionIsJoinedToItsOption) {
    const std::vector<std::string> apart{agent_path, "rm", "--project", "shop", "--domain", "-x"};
    ASSERT_TRUE(std::holds_alternative<CliExit>(parse_server_cli(apart)));

    // A lone "-" is joined as well, not only longer option-like values.
    auto line = build_server_command({.domain = "-x", .project = "shop", .db = "-", .db_password = "--help"});
    ASSERT_TRUE(line);
    EXPECT_EQ(
        *line,
        "/tmp/wrenlift-server push --project '/tmp/shop' --domain='-x' --db='-' --db-password='--help'");
    // The words the server's shell makes of that line.
    auto read = parse_server_cli(
        {agent_path, "push", "--project", "/tmp/shop", "--domain=-x", "--db=-", "--db-password=--help"});
    ASSERT_TRUE(std::holds_alternative<ServerCli>(read));
    const auto& push = std::get<ServerPush>(std::get<ServerCli>(read).command);
    EXPECT_EQ(push.domain, "-x");
    EXPECT_EQ(push.db, "-");
    EXPECT_EQ(push.db_password, "--help");

    auto removal = build_removal_command("shop", "-x");
    ASSERT_TRUE(removal);
    EXPECT_EQ(*removal, "/tmp/wrenlift-server rm --project 'shop' --domain='-x'");
}

TEST(AgentCommand, NulInAnyValueIsRefused) {
    EXPECT_FALSE(build_server_command({.domain = std::string("a\0", 2), .project = "p"}));
    EXPECT_FALSE(build_removal_command("p", std::string("\0", 1)));
}

}  // namespace
}  // namespace wrenlift
