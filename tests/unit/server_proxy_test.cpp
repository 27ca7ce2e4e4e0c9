// The agent's share of the server's Caddyfile: the one import line it adds,
// the candidate it has caddy check, and caddy's refusals as the user sees
// them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "server/proxy/caddyfile.hpp"
#include "server/proxy/refused_site.hpp"
#include "server/proxy/server_caddyfile.hpp"
#include "temp_dir.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

const std::string line = "import /var/lib/wrenlift/proxy/sites/*.caddy";

TEST(SiteBlock, SendsTheDomainToTheContainerOnLoopback) {
    EXPECT_EQ(site_block("a.localhost", 41000), "http://a.localhost {\n\treverse_proxy 127.0.0.1:41000\n}\n");
    EXPECT_EQ(site_block("b.example.com", 41001), "b.example.com {\n\treverse_proxy 127.0.0.1:41001\n}\n");
}

TEST(ImportLine, IsAbsoluteAndCoversEverySiteFile) {
    EXPECT_EQ(import_line("/var/lib/wrenlift/proxy/sites"), line);
}

TEST(ImportLine, AddedOnceAndNothingElseChanges) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases{
        {"", line + "\n"},
        {":80 {\n\tfile_server\n}\n", ":80 {\n\tfile_server\n}\n" + line + "\n"},
        // No line break at the end: the owner's last line keeps its bytes.
        {":80 {\n\tfile_server\n}", ":80 {\n\tfile_server\n}\n" + line + "\n"},
        {":80 {\r\n}\r\n", ":80 {\r\n}\r\n" + line + "\n"},
        // Already there, however indented or placed: nothing to do.
        {line + "\n:80 {\n}\n", line + "\n:80 {\n}\n"},
        {":80 {\n}\n  " + line + "  \r\n# end", ":80 {\n}\n  " + line + "  \r\n# end"},
        // Another folder's import, a comment about it, or a longer glob is not it.
        {"# " + line + "\n", "# " + line + "\n" + line + "\n"},
        {line + ".bak\n", line + ".bak\n" + line + "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with_import_line(c.before, line), c.after) << c.before;
        EXPECT_EQ(with_import_line(c.after, line), c.after) << "twice: " << c.before;
    }
}

TEST(ImportLine, TheCandidateReadsTheStagedSitesInstead) {
    const std::string staged = "import /var/lib/wrenlift/proxy/staging/app/*.caddy";
    const std::string owners = "{\n\tadmin 127.0.0.1:2019\n}\n:80 {\n}\n";
    EXPECT_EQ(with_import_replaced(owners + "\t" + line + "\r\n:81 {\n}\n", line, staged),
              owners + staged + "\r\n:81 {\n}\n");
    // On the first push the owner's file has no import yet.
    EXPECT_EQ(with_import_replaced(owners, line, staged), owners + staged + "\n");
}

TEST(RefusedSite, MovedOutOfTheImportPatternWithTheTimeInUtc) {
    using namespace std::chrono;
    const auto when =
        sys_days(year(2027) / January / 2) + hours(8) + minutes(5) + seconds(9) + milliseconds(700);
    const std::filesystem::path moved = refused_site_path("/var/lib/wrenlift/proxy/sites/shop.caddy", when);
    EXPECT_EQ(moved, "/var/lib/wrenlift/proxy/sites/shop.caddy.refused-20270102T080509Z");
    // The import takes "*.caddy" in: the moved file is not one.
    EXPECT_NE(moved.extension(), ".caddy");
    EXPECT_EQ(refused_site_path("s/a.caddy", sys_days(year(1999) / December / 31) + hours(23) + minutes(59)),
              "s/a.caddy.refused-19991231T235900Z");
}

TEST(CaddyRefusal, CaddysOwnErrorLineIsKept) {
    EXPECT_EQ(caddy_refusal("{\"level\":\"info\",\"msg\":\"using provided configuration\"}\n"
                            "Error: ambiguous site definition: http://a.localhost\n"),
              "ambiguous site definition: http://a.localhost");
    EXPECT_EQ(caddy_refusal("  something went wrong \n"), "something went wrong");
}

class ServerCaddyfile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file = dir.path() / "Caddyfile";

    std::string read(const fs::path& path) {
        auto text = platform::read_file(path);
        EXPECT_TRUE(text) << path;
        return text ? *text : "";
    }
};

TEST_F(ServerCaddyfile, TheOwnersFileIsKeptAsItWasBesideIt) {
    const std::string owners = "# mine\n:80 {\n\troot * /usr/share/caddy\n\tfile_server\n}";
    ASSERT_TRUE(platform::write_file_atomically(file, owners));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    ASSERT_TRUE(ensure_import_line(file, line));
    EXPECT_EQ(read(file), owners + "\n" + line + "\n");
    EXPECT_EQ(read(caddyfile_backup_path(file)), owners);
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Once the line is there, nothing is written, and a copy made later would
    // no longer be the owner's original.
    const auto written = fs::last_write_time(file);
    ASSERT_TRUE(ensure_import_line(file, line));
    EXPECT_EQ(fs::last_write_time(file), written);
    ASSERT_TRUE(platform::write_file_atomically(file, owners + "\n# edited by the owner\n"));
    ASSERT_TRUE(ensure_import_line(file, line));
    EXPECT_EQ(read(file), owners + "\n# edited by the owner\n" + line + "\n");
    EXPECT_EQ(read(caddyfile_backup_path(file)), owners);
}

TEST_F(ServerCaddyfile, WithNoFileOneIsMadeHoldingOnlyTheLine) {
    ASSERT_TRUE(ensure_import_line(file, line));
    EXPECT_EQ(read(file), line + "\n");
    EXPECT_FALSE(fs::exists(caddyfile_backup_path(file)));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(ServerCaddyfile, ALinkedFileIsChangedWhereItLeads) {
    const fs::path kept = dir.path() / "kept" / "Caddyfile";
    fs::create_directory(kept.parent_path());
    ASSERT_TRUE(platform::write_file_atomically(kept, ":80 {\n}\n"));
    fs::create_symlink(kept, file);
    ASSERT_TRUE(ensure_import_line(file, line));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read(kept), ":80 {\n}\n" + line + "\n");
}

}  // namespace
}  // namespace wrenlift
