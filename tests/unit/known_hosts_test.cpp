// The presence test of known_hosts, checked against ssh-keygen -F on the
// same files, so that "known" means what ssh itself will find.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/ssh/known_hosts.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// The text that follows the names on a known_hosts line, key type and then key data, so a test
// entry is a names field, one space and this.
constexpr const char* key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyForTestsOnlyAAAAAAAAAAAAAAAAAAAAAA";

// "|1|salt|hash" for 10.0.0.1, made by ssh-keygen -H.
std::string hashed_entry_for(const std::string& host) {
    // The process id keeps two test programs running at once apart. Calls within one program share
    // the path, which works because each call removes the directory before it returns.
    fs::path dir = fs::temp_directory_path() / ("wl-kh-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path file = dir / "hosts";
    // The unnamed stream is destroyed at the end of this statement, so the line is on disk before
    // ssh-keygen opens the file.
    std::ofstream(file) << host << ' ' << key << '\n';
    // With -H ssh-keygen rewrites the file in place and leaves the old text beside it with the
    // suffix .old, hence a directory of its own that is removed whole.
    std::string command = "ssh-keygen -H -f '" + file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    fs::remove_all(dir);
    return line;
}

// Exit status 0 from ssh-keygen -F means an entry was found. The single quotes keep the shell from
// reading the brackets of [host]:port as a pattern; a name with a quote in it would break the
// command.
bool ssh_keygen_finds(const std::string& file_text, const std::string& host) {
    fs::path file = fs::temp_directory_path() / ("wl-kh-find-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << file_text;
    std::string command = "ssh-keygen -F '" + host + "' -f '" + file.string() + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    fs::remove(file);
    return status == 0;
}

TEST(KnownHosts, ScannedNamesAreTheFirstFieldOfEachKeyLine) {
    // Comment lines give no name, and a host with two keys is named once.
    EXPECT_EQ(scanned_host_names("# 10.0.0.1:22 SSH-2.0\n10.0.0.1 ssh-rsa AAA\n10.0.0.1 ssh-ed25519 BBB\n"),
              (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(scanned_host_names("[127.0.0.1]:2222 ssh-ed25519 AAA"),
              (std::vector<std::string>{"[127.0.0.1]:2222"}));
    EXPECT_TRUE(scanned_host_names("\n# only comments\n").empty());
}

TEST(KnownHosts, PresenceMatchesSshKeygen) {
    const std::string k = key;
    struct Case {
        std::string name;  // what we look for
        std::string file;  // the known_hosts text
        bool present;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", "10.0.0.1 " + k + "\n", true},
        {"10.0.0.1", "10.0.0.12 " + k + "\n", false},
        {"10.0.0.1", "110.0.0.1 " + k + "\n", false},
        {"10.0.0.1", "server,10.0.0.1 " + k + "\n", true},
        {"10.0.0.1", "10.0.0.1,server " + k + "\n", true},
        {"10.0.0.1", "# 10.0.0.1 was here\nother " + k + "\n", false},
        {"10.0.0.1", "other " + k + " comment-mentions-10.0.0.1\n", false},
        {"[10.0.0.1]:2222", "[10.0.0.1]:2222 " + k + "\n", true},
        {"[10.0.0.1]:2222", "10.0.0.1 " + k + "\n", false},
        {"10.0.0.1", "[10.0.0.1]:2222 " + k + "\n", false},
        {"Example.COM", "example.com " + k + "\n", true},
        {"10.0.0.1", "\n   \n10.0.0.1 " + k, true},
        {"10.0.0.1", hashed_entry_for("10.0.0.1") + "\n", true},
        {"10.0.0.12", hashed_entry_for("10.0.0.1") + "\n", false},
        {"[10.0.0.1]:2222", hashed_entry_for("[10.0.0.1]:2222") + "\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(known_hosts_has_entry(c.file, {c.name}), c.present) << c.name << " in:\n" << c.file;
        EXPECT_EQ(ssh_keygen_finds(c.file, c.name), c.present) << "reference disagrees: " << c.name;
    }
}

TEST(KnownHosts, MarkerLinesDoNotMakeAHostKnown) {
    // A marker moves the names to the second field.
    EXPECT_FALSE(known_hosts_has_entry(std::string("@revoked 10.0.0.1 ") + key + "\n", {"10.0.0.1"}));
    EXPECT_FALSE(known_hosts_has_entry(std::string("@cert-authority 10.0.0.1 ") + key + "\n", {"10.0.0.1"}));
}

TEST(KnownHosts, BrokenHashedEntryIsNotAMatch) {
    EXPECT_FALSE(known_hosts_has_entry(std::string("|1|not base64|x ") + key + "\n", {"10.0.0.1"}));
    // No space follows the prefix, so the names field is "|1|ssh-ed25519", with no further bar to
    // part salt from hash.
    EXPECT_FALSE(known_hosts_has_entry(std::string("|1|") + key + "\n", {"10.0.0.1"}));
}

}  // namespace
}  // namespace wrenlift
