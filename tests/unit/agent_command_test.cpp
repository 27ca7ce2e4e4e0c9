#include <string>

#include <gtest/gtest.h>

#include "local/ssh/agent_command.hpp"
#include "local/ssh/shell_word.hpp"

namespace wrenlift {
namespace {

TEST(ShellWord, QuotesEveryValueAsOneWord) {
    struct Case {
        std::string value;
        std::string word;
    };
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
    auto line = build_removal_command("shop", "");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "/tmp/wrenlift-server rm --project 'shop' --domain ''");
}

TEST(AgentCommand, NulInAnyValueIsRefused) {
    EXPECT_FALSE(build_server_command({.domain = std::string("a\0", 2), .project = "p"}));
    EXPECT_FALSE(build_removal_command("p", std::string("\0", 1)));
}

}  // namespace
}  // namespace wrenlift
