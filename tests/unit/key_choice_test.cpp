// Finding private keys in a ~/.ssh directory and reading the menu's answer.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/configure/key_discovery.hpp"
#include "local/configure/key_menu.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

class SshDir : public testing::Test {
protected:
    void SetUp() override {
        auto temp = platform::PrivateTempDir::create();
        ASSERT_TRUE(temp);
        temp_.emplace(std::move(*temp));
        dir_ = temp_->path() / ".ssh";
        fs::create_directory(dir_);
    }

    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

    // A real private key and its .pub, as ssh-keygen makes them.
    void generate_key(const std::string& name) {
        auto made = platform::run_captured(
            {"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", (dir_ / name).string()}});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().diagnostic());
    }

    std::vector<fs::path> found() {
        auto keys = find_private_keys(dir_);
        EXPECT_TRUE(keys) << keys.error().diagnostic();
        return keys ? *keys : std::vector<fs::path>{};
    }

    std::optional<platform::PrivateTempDir> temp_;
    fs::path dir_;
};

TEST_F(SshDir, OnlyThePrivateKeyOfAnOrdinaryDirectoryIsFound) {
    generate_key("id_ed25519");
    write("known_hosts", "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB\n");
    write("config", "Host *\n  IdentityFile ~/.ssh/id_ed25519\n");
    ASSERT_TRUE(fs::exists(dir_ / "id_ed25519.pub"));
    EXPECT_EQ(found(), std::vector<fs::path>{dir_ / "id_ed25519"});
}

TEST_F(SshDir, NamesAndContentDecideTogether) {
    const std::string pem =
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    struct Case {
        std::string name;
        std::string content;
        bool kept;
    };
    const Case cases[] = {
        {"after_blank_lines", "\n\n  \t\r\n" + pem, true},
        {"certificate.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", true},
        {"Config", pem, true},       // only "config" itself is passed over by name
        {"known_hosts", pem, true},  // the suffix rule wants the dot
        {"key.PUB", pem, true},
        {"putty.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", false},
        {"key.pub", pem, false},
        {"old.known_hosts", pem, false},
        {"config", pem, false},
        {"lower_case", "-----begin openssh private key-----\n", false},
        {"four_dashes", "----BEGIN OPENSSH PRIVATE KEY-----\n", false},
        {"text_first", "key:\n" + pem, false},
        {"not_utf8", pem + "\xff\xfe\n", false},
        {"empty", "", false},
    };
    std::vector<fs::path> expected;
    for (const Case& c : cases) {
        write(c.name, c.content);
        if (c.kept) expected.push_back(dir_ / c.name);
    }
    // A file name that is not UTF-8 is passed over whatever it holds.
    write("bad\xff-name", pem);
    fs::create_directory(dir_ / "subdirectory");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found(), expected);
}

TEST_F(SshDir, KeysAreSortedByTheBytesOfTheirNames) {
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n";
    for (const char* name : {"b_key", "a_key", "Z_key", "A_key", "a_key2"}) write(name, pem);
    EXPECT_EQ(found(), (std::vector<fs::path>{dir_ / "A_key", dir_ / "Z_key", dir_ / "a_key", dir_ / "a_key2",
                                              dir_ / "b_key"}));
}

TEST_F(SshDir, MissingDirectoryHasNoKeys) {
    fs::remove(dir_);
    auto keys = find_private_keys(dir_);
    ASSERT_TRUE(keys) << keys.error().diagnostic();
    EXPECT_TRUE(keys->empty());
}

TEST_F(SshDir, FileInPlaceOfTheDirectoryIsAnError) {
    fs::remove(dir_);
    std::ofstream(dir_) << "-----BEGIN not a directory\n";
    auto keys = find_private_keys(dir_);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().source(), ErrorSource::os);
    EXPECT_EQ(keys.error().code(), ENOTDIR);
}

TEST(MenuChoice, AnswersAgainstTwoKeys) {
    struct Case {
        const char* answer;
        std::optional<std::size_t> chosen;
    };
    const Case cases[] = {
        {"1", 1},
        {"2", 2},
        {"+2", 2},
        {" 2 ", 2},
        {"\t2\r\n", 2},
        {"02", 2},
        {"0000000000000000000000001", 1},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0", std::nullopt},
        {"3", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"+", std::nullopt},
        {"++2", std::nullopt},
        {"+-2", std::nullopt},
        {"abc", std::nullopt},
        {"2abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1 2", std::nullopt},
        {"0x2", std::nullopt},
        {"１", std::nullopt},  // a full-width digit is no decimal digit here
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"18446744073709551618", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_menu_choice(c.answer, 2), c.chosen) << '"' << c.answer << '"';
}

TEST(MenuChoice, TheLargestNumberIsTheLastOfThatManyKeys) {
    EXPECT_EQ(parse_menu_choice("18446744073709551615", 18446744073709551615u), 18446744073709551615u);
    EXPECT_EQ(parse_menu_choice("18446744073709551616", 18446744073709551615u), std::nullopt);
}

}  // namespace
}  // namespace wrenlift
