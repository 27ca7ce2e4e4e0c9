#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shared/mod/project_name.hpp"

namespace wrenlift {
namespace {

TEST(ProjectName, DerivedFromThePathAsTyped) {
    const std::optional<std::filesystem::path> cwd = "/home/dev/site";
    struct Case {
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {".", "site"},
        {"site", "site"},
        {"site/", "site"},
        {"site/.", "site"},
        {"./site", "site"},
        {"a//b///", "b"},
        {"/srv/apps/shop", "shop"},
        {"../other", "other"},
        {"./", "unknown-project"},
        {"..", "unknown-project"},
        {"site/..", "unknown-project"},
        {"/", "unknown-project"},
        {"//", "unknown-project"},
        {"my app", "my app"},
        {"bad\xFF", "unknown-project"},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_project_name(c.path, cwd), c.name) << c.path;
}

TEST(ProjectName, CurrentDirectoryFallbacks) {
    EXPECT_EQ(derive_project_name(".", std::nullopt), "current-project");
    EXPECT_EQ(derive_project_name(".", std::filesystem::path("/")), "current-project");
    EXPECT_EQ(derive_project_name(".", std::filesystem::path("/tmp/\xFF")), "current-project");
}

TEST(ProjectName, SingleComponentTest) {
    for (const char* good : {"site", "my app", ".hidden", "a..b", "..."})
        EXPECT_TRUE(is_single_path_component(good)) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/"})
        EXPECT_FALSE(is_single_path_component(bad)) << bad;
}

}  // namespace
}  // namespace wrenlift
