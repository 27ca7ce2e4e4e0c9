// The Windows implementations of the platform layer, against the real system
// (Wine in CI): children get their arguments unchanged, both pipes are read
// at once, a running program can be replaced, and the rest of what the
// program relies on behaves as on Linux.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/hmac.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Found beside the test's own executable, so the current directory does not matter.
fs::path recorder() { return platform::current_exe().value().parent_path() / WRENLIFT_ARG_RECORDER; }

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as empty
// text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed on return, so a rename or copy that follows finds the whole text and no
// handle left open here.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory of its
// own. The optional is filled in SetUp, where a failure can be reported; GoogleTest then skips the
// test body, so dir() is not reached without a directory.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = platform::PrivateTempDir::create();
        ASSERT_TRUE(made) << made.error().diagnostic();
        dir_.emplace(std::move(*made));
    }
    const fs::path& dir() const { return dir_->path(); }
    // On Windows path.string() would convert to the ANSI code page and could lose characters.
    // u8string() gives UTF-8, copied byte by byte because its character type may be char8_t.
    std::string utf8(const fs::path& path) const {
        auto text = path.u8string();
        return std::string(text.begin(), text.end());
    }

private:
    std::optional<platform::PrivateTempDir> dir_;
};

using Process = Scratch;

TEST_F(Process, EveryArgumentArrivesUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "with space",
        "",
        "quote\"inside",
        "\"quoted\"",
        "trailing backslash\\",
        "C:\\dir with space\\",
        "two\\\\",
        "backslashes before a quote\\\\\"",
        "tab\there",
        "semi;colon & pipe | caret ^ percent %PATH%",
        "\xc3\xbcnicode \xe2\x9c\x93",
    };
    const fs::path record = dir() / "record.json";
    platform::Command command{utf8(recorder()), args};
    // The path travels in the environment, so the argument list holds nothing but the cases under
    // test.
    command.env.push_back("WRENLIFT_RECORD=" + utf8(record));

    auto status = platform::run(command);

    ASSERT_TRUE(status) << status.error().diagnostic();
    EXPECT_EQ(status->code, 0);
    // The recorder appends a line per run. One run into a new directory leaves a single JSON
    // document, which is what parse() accepts.
    auto line = nlohmann::json::parse(read_text(record));
    EXPECT_EQ(line["args"].get<std::vector<std::string>>(), args);
}

TEST_F(Process, WorkingDirectoryIsTheCommands) {
    const fs::path record = dir() / "record.json";
    platform::Command command{utf8(recorder()), {}};
    command.env.push_back("WRENLIFT_RECORD=" + utf8(record));
    command.working_dir = utf8(dir());

    ASSERT_TRUE(platform::run(command));

    auto line = nlohmann::json::parse(read_text(record));
    // Compared as paths, so a slash and a backslash count as the same separator.
    EXPECT_EQ(fs::path(line["cwd"].get<std::string>()), dir());
}

TEST_F(Process, BothPipesAreReadWhileTheChildWrites) {
    // Far more than a pipe holds: reading one pipe to its end before the
    // other would leave the child blocked on standard error for ever.
    constexpr std::size_t size = 1 << 20;
    platform::Command command{utf8(recorder()), {}};
    command.env.push_back("WRENLIFT_RECORDER_FLOOD=" + std::to_string(size));

    auto run = platform::run_captured(command);

    ASSERT_TRUE(run) << run.error().diagnostic();
    EXPECT_EQ(run->status.code, 0);
    // The flood is made of 'x' alone, with no line breaks that text mode could lengthen, so the
    // sizes match exactly.
    EXPECT_EQ(run->out.size(), size);
    EXPECT_EQ(run->err.size(), size);
}

TEST_F(Process, AChildStillRunningAtTheDeadlineIsEndedThere) {
    platform::Command sleeper{utf8(recorder()), {}};
    sleeper.env.push_back("WRENLIFT_RECORDER_SLEEP_MS=30000");
    const auto started = std::chrono::steady_clock::now();
    auto stopped = platform::run_captured_until(sleeper, started + std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(stopped) << stopped.error().diagnostic();
    // Two levels of result: the outer one says the call itself worked, the empty inner one that
    // the child had not ended by the deadline.
    EXPECT_FALSE(stopped->has_value());
    // The child would sleep 30 seconds and the deadline is half a second. Ten seconds leaves room
    // for a slow machine and still proves that nobody waited for the child.
    EXPECT_LT(took, std::chrono::seconds(10));

    auto quick = platform::run_captured_until(platform::Command{utf8(recorder()), {}},
                                              std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(quick) << quick.error().diagnostic();
    ASSERT_TRUE(quick->has_value());
    EXPECT_EQ((*quick)->status.code, 0);
}

TEST(ProcessLookup, FindsProgramsOnThePathOnly) {
    // The name is given without its .exe, so the lookup has to supply the extension.
    EXPECT_TRUE(platform::is_on_search_path("cmd"));
    auto started = platform::run(platform::Command{"no-such-program-here", {}});
    ASSERT_FALSE(started);
    // A program that cannot be found is an error of run() itself, not an exit code, and carries
    // the same errno value as on Linux.
    EXPECT_EQ(started.error().code(), ENOENT);
}

using Files = Scratch;

TEST_F(Files, RunningProgramIsRenamedAndReplaced) {
    const fs::path program = dir() / "running.exe";
    fs::copy_file(recorder(), program);
    platform::Command command{utf8(program), {}};
    command.env.push_back("WRENLIFT_RECORDER_SLEEP_MS=4000");
    ASSERT_TRUE(platform::spawn_detached(command));
    // Gives the child time to load its image. It sleeps for 4 seconds, so the steps below happen
    // while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // What a failed update's restore does: the backup copied onto the image
    // that is still running.
    const fs::path backup = dir() / "running.exe.backup";
    write_text(backup, "the backup");
    // Windows refuses to overwrite or delete the image of a running program but lets it be
    // renamed.
    auto restored = platform::copy_file_atomically(backup, program);
    ASSERT_TRUE(restored) << restored.error().diagnostic();
    EXPECT_EQ(read_text(program), "the backup");
    EXPECT_EQ(read_text(backup), "the backup");

    // And what the update itself does: the running image moved aside.
    const fs::path old = dir() / "running.exe.old";
    write_text(old, "left from an earlier update");
    // The target exists already, so this also covers replacing a leftover.
    ASSERT_TRUE(platform::rename_replacing(program, old));
    EXPECT_FALSE(fs::exists(program));
    EXPECT_EQ(read_text(old), "the backup");
    // Let the program end before the directory goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
}

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    const fs::path target = dir() / "config.json";
    write_text(target, "old");
    ASSERT_TRUE(platform::write_file_atomically(target, "new\n"));
    EXPECT_EQ(read_text(target), "new\n");
    // The single entry is the target; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), {}), 1);
}

TEST_F(Files, ModesAreThoseOfLinuxFiles) {
    write_text(dir() / "app.js", "x");
    auto file = platform::file_info(dir() / "app.js");
    auto directory = platform::file_info(dir());
    ASSERT_TRUE(file && directory);
    EXPECT_EQ(file->kind, platform::FileKind::regular);
    EXPECT_EQ(file->permissions, 0644u);
    EXPECT_EQ(file->size, 1u);
    EXPECT_EQ(directory->kind, platform::FileKind::directory);
    EXPECT_EQ(directory->permissions, 0755u);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Windows counts file times from 1601, so a value not converted to the Unix epoch would be
    // centuries off. A minute allows for coarse clocks.
    EXPECT_LE(std::abs(file->mtime - now), 60);
}

// The archive walk tells directories apart by identity to stop at link cycles.
TEST_F(Files, IdentityFollowsTheFileNotThePath) {
    write_text(dir() / "a.txt", "a");
    // Same size and content as a.txt, so only the identity can tell them apart.
    write_text(dir() / "b.txt", "a");
    fs::create_hard_link(dir() / "a.txt", dir() / "also-a.txt");
    fs::create_directory(dir() / "sub");
    auto a = platform::file_info(dir() / "a.txt");
    auto also_a = platform::file_info(dir() / "also-a.txt");
    auto b = platform::file_info(dir() / "b.txt");
    auto top = platform::file_info(dir());
    // Another spelling of the same directory, which a comparison of paths would take for a
    // different one.
    auto top_again = platform::file_info(dir() / "sub" / "..");
    ASSERT_TRUE(a && also_a && b && top && top_again);
    EXPECT_EQ(a->identity, also_a->identity);
    EXPECT_NE(a->identity, b->identity);
    EXPECT_EQ(top->identity, top_again->identity);
    EXPECT_NE(top->identity, a->identity);
}

TEST(Paths, HomeIsTheProfileDirectory) {
    auto profile = platform::environment_variable("USERPROFILE");
    ASSERT_TRUE(profile);
    EXPECT_EQ(platform::home_dir(), fs::path(*profile));
    EXPECT_TRUE(fs::is_directory(platform::temp_dir()));
    EXPECT_EQ(platform::current_exe()->extension(), ".exe");
}

TEST(Hmac, Sha1MatchesTheStandardVector) {
    // RFC 2202, test case 1.
    auto digest = platform::hmac_sha1(std::string(20, '\x0b'), "Hi There");
    ASSERT_TRUE(digest);
    std::string hex;
    // High half first: 0xb6 gives "b", then "6". The unsigned type matters, since a negative char
    // would index before the digits.
    for (unsigned char c : *digest) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    EXPECT_EQ(hex, "b617318655057264e28bc0b6fb378c8ef146be00");
}

}  // namespace
}  // namespace wrenlift
