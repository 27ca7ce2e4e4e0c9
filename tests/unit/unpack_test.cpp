// The agent's unpacking of project archives: archives made by the local
// program come out whole, and hostile ones (names that climb out, links) are
// refused with nothing written outside the release directory.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/upload/archive.hpp"
#include "local/upload/tar_writer.hpp"
#include "server/archive/entry_path.hpp"
#include "server/archive/unpack.hpp"
#include "temp_dir.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Each test's own directory.
class TempDir : public testing_support::TempDir {
public:
    // The base needs its qualified name, since a bare TempDir in here means this class.
    TempDir() : testing_support::TempDir("unpack-test") {}
};

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also shows that the file exists.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One crafted entry: a header, then the content padded to whole blocks.
struct Crafted {
    std::string name;
    // The tar type flag: '0' is a regular file, '1' a hard link, '2' a symbolic link and '5' a
    // directory. 'L', 'x' and 'g' carry data about other entries.
    char type = '0';
    std::string content;
};

std::string tar_of(const std::vector<Crafted>& entries, bool with_end = true) {
    std::string tar;
    for (const Crafted& entry : entries) {
        TarEntry header;
        header.name = entry.name;
        // The cast lets a case put any type flag into a header, including those the unpacker must
        // refuse.
        header.type = static_cast<TarEntryType>(entry.type);
        header.mode = 0644;
        header.size = entry.content.size();
        auto block = encode_tar_header(header);
        tar.append(block.data(), block.size());
        tar += entry.content;
        // The outer remainder avoids a needless block when the content already fills whole ones: 4
        // bytes get 508 of padding, 512 or 0 bytes get none.
        tar.append((512 - entry.content.size() % 512) % 512, '\0');
    }
    // Two blocks of zeros mark the end of a tar archive.
    if (with_end) tar.append(1024, '\0');
    return tar;
}

void write_gzip(const fs::path& path, const std::string& bytes) {
    gzFile file = gzopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
    // Closing writes out what zlib still buffers, so its result counts as much as that of the
    // write. A failed ASSERT here ends only this helper, not the test that called it.
    ASSERT_EQ(gzclose(file), Z_OK);
}

TEST(EntryPath, AcceptsRelativeNamesAndDropsDotComponents) {
    // Only a component that is exactly ".." climbs, so "..hidden" and "file.." pass unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"app.js", "app.js"}, {"./src/app.js", "src/app.js"},         {"src//lib/./x.txt", "src/lib/x.txt"},
        {"dir/", "dir"},      {"..hidden/file..", "..hidden/file.."},
    };
    for (const auto& [name, expected] : cases) {
        auto path = checked_entry_path(name);
        ASSERT_TRUE(path) << name << ": " << path.error().text();
        EXPECT_EQ(path->generic_string(), expected) << name;
    }
}

TEST(EntryPath, RefusesNamesThatLeaveTheDirectory) {
    // "a/.." and "." never climb above the directory, but they name the directory itself and are
    // refused too. The explicit length of 3 is needed because a plain literal would end at its NUL
    // and arrive as "a".
    const std::vector<std::string> names{"",   "/etc/passwd", "../x", "a/../../x",           "a/..",
                                         "..", ".",           "./",   std::string("a\0b", 3)};
    for (const std::string& name : names) {
        auto path = checked_entry_path(name);
        EXPECT_FALSE(path) << "accepted " << name;
    }
}

TEST(Unpack, RestoresWhatTheLocalProgramPacked) {
    TempDir dir;
    const fs::path project = dir.path() / "proj";
    // Longer than the 100 bytes of a tar header's name field, so this path needs more than the
    // plain field to survive the round trip.
    const std::string long_dir(120, 'd');
    write_file(project / "Dockerfile", "FROM scratch\n");
    write_file(project / "public" / "index.html", "<h1>hi</h1>\n");
    // 70000 is not a multiple of 512: the last block holds 368 bytes of content, and the padding
    // after it must not end up in the file.
    write_file(project / long_dir / "deep.txt", std::string(70000, 'x'));
    write_file(project / "run.sh", "#!/bin/sh\n");
    fs::permissions(project / "run.sh", fs::perms(0755));
    write_file(project / ".env.production", "A=1\n");
    auto archive = create_project_tar_gz(project, "proj", dir.path());
    ASSERT_TRUE(archive) << archive.error().text();

    const fs::path release = dir.path() / "release";
    fs::create_directory(release);
    auto unpacked = unpack_project_archive(*archive, release);
    fs::remove(*archive);
    ASSERT_TRUE(unpacked) << unpacked.error().text();
    EXPECT_EQ(read_file(release / "Dockerfile"), "FROM scratch\n");
    EXPECT_EQ(read_file(release / "public" / "index.html"), "<h1>hi</h1>\n");
    EXPECT_EQ(read_file(release / long_dir / "deep.txt"), std::string(70000, 'x'));
    EXPECT_EQ(read_file(release / ".env.production"), "A=1\n");
    // Compares the owner's execute bit alone, not the whole mode.
    EXPECT_EQ(fs::status(release / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(Unpack, RefusesHostileEntriesAndWritesNothingOutside) {
    struct Case {
        std::string what;
        std::vector<Crafted> entries;
    };
    // An 'L' or 'x' entry renames the entry that follows it, so "short" would be written as
    // "../escaped" if only the header's own name were checked. The 19 in the extended header
    // counts the whole record: two digits, a space, 15 characters and the line break.
    const std::vector<Case> cases{
        {"parent name", {{"../escaped", '0', "x"}}},
        {"nested parent", {{"ok/../../escaped", '0', "x"}}},
        {"absolute name", {{"/tmp/escaped-absolute", '0', "x"}}},
        {"symbolic link", {{"link", '2', ""}}},
        {"hard link", {{"link", '1', ""}}},
        {"long name that climbs",
         {{"././@LongLink", 'L', std::string("../escaped") + '\0'}, {"short", '0', "x"}}},
        {"extended header path that climbs",
         {{"PaxHeader/short", 'x', "19 path=../escaped\n"}, {"short", '0', "x"}}},
        {"unknown type", {{"fifo", '6', ""}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Two levels down, so that a name that climbs still lands inside the test's own directory.
        // Both "../escaped" and "ok/../../escaped" would end up as a/escaped, and the check one
        // level higher catches a name that climbs further.
        const fs::path release = dir.path() / "a" / "release";
        fs::create_directories(release);
        const fs::path archive = dir.path() / "p.tar.gz";
        write_gzip(archive, tar_of(c.entries));
        auto unpacked = unpack_project_archive(archive, release);
        EXPECT_FALSE(unpacked) << c.what;
        EXPECT_FALSE(fs::exists(dir.path() / "a" / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/escaped-absolute")) << c.what;
        EXPECT_FALSE(fs::exists(release / "link")) << c.what;
    }
}

TEST(Unpack, TakesNamesFromExtendedHeaders) {
    TempDir dir;
    const fs::path release = dir.path() / "release";
    fs::create_directory(release);
    const fs::path archive = dir.path() / "p.tar.gz";
    const std::string long_path = "site/" + std::string(150, 'p') + "/index.html";
    const std::string record = "path=" + long_path + "\n";
    // The record's length counts its own digits.
    const std::string length = std::to_string(record.size() + 4);
    // The global header carries just a comment and must not disturb what follows. The 'x' record
    // names only the next entry, so plain.txt after it keeps its own name.
    write_gzip(archive, tar_of({{"pax_global_header", 'g', "17 comment=hello\n"},
                                {"PaxHeader/x", 'x', length + " " + record},
                                {"cut-short-name", '0', "page"},
                                {"plain.txt", '0', "plain"}}));
    auto unpacked = unpack_project_archive(archive, release);
    ASSERT_TRUE(unpacked) << unpacked.error().text();
    EXPECT_EQ(read_file(release / long_path), "page");
    EXPECT_FALSE(fs::exists(release / "cut-short-name"));
    EXPECT_EQ(read_file(release / "plain.txt"), "plain");
}

TEST(Unpack, RefusesDamagedArchives) {
    TempDir dir;
    const fs::path release = dir.path() / "release";
    fs::create_directory(release);
    const fs::path archive = dir.path() / "p.tar.gz";

    // The header takes 512 bytes, so the cut leaves 512 of the 2000 content bytes. The gzip stream
    // around it is complete, which means the loss shows only when the tar is read.
    std::string cut = tar_of({{"file", '0', std::string(2000, 'y')}}, false).substr(0, 1024);
    write_gzip(archive, cut);
    EXPECT_FALSE(unpack_project_archive(archive, release)) << "an archive cut short";

    std::string bad_sum = tar_of({{"file", '0', "z"}});
    bad_sum[0] = 'g';  // the name changes, the checksum does not
    write_gzip(archive, bad_sum);
    EXPECT_FALSE(unpack_project_archive(archive, release)) << "a wrong checksum";

    write_file(archive, "not gzip at all, and not a tar either");
    EXPECT_FALSE(unpack_project_archive(archive, release)) << "plain text";

    // A missing file comes back as a failed result, like the damaged ones.
    EXPECT_FALSE(unpack_project_archive(dir.path() / "missing.tar.gz", release)) << "no archive";
}

TEST(Unpack, TakesTheTopDirectoryEntryOfAnArchiveOfDot) {
    // As `tar -C project -czf x.tar.gz .` writes it.
    TempDir dir;
    const fs::path release = dir.path() / "release";
    fs::create_directory(release);
    const fs::path archive = dir.path() / "p.tar.gz";
    // checked_entry_path refuses "./" as a name, yet as a directory entry it has to be accepted
    // here, because it stands for the release directory that already exists.
    write_gzip(archive,
               tar_of({{"./", '5', ""}, {"./Dockerfile", '0', "FROM scratch\n"}, {"./src/", '5', ""}}));
    auto unpacked = unpack_project_archive(archive, release);
    ASSERT_TRUE(unpacked) << unpacked.error().text();
    EXPECT_EQ(read_file(release / "Dockerfile"), "FROM scratch\n");
    EXPECT_TRUE(fs::is_directory(release / "src"));
    // A file cannot be the release directory.
    write_gzip(archive, tar_of({{"./", '0', "x"}}));
    EXPECT_FALSE(unpack_project_archive(archive, dir.path() / "release"));
}

TEST(Unpack, StopsAtTheLimitsBeforeWritingTheEntry) {
    struct Case {
        std::string what;
        std::vector<Crafted> entries;
        UnpackLimits limits;
        std::string message;
        // Quoted as in the error text, so that the search finds the name as a whole.
        std::string entry;
    };
    std::vector<Crafted> empty_files;
    // More than the limit allows: f0 to f255 fit into 1 MiB and f256 does not, which agrees with
    // 4096 bytes charged for each empty file, as 256 * 4096 is exactly 1 MiB. Counting content
    // alone would never stop this archive.
    for (int i = 0; i < 300; ++i) empty_files.push_back({"f" + std::to_string(i), '0', ""});
    const std::uint64_t mib = 1024 * 1024;
    // Each case trips one bound. The first two cap the total at 1 MiB and ask for no free space;
    // the last leaves the total open and asks for more free space than any disk has.
    const std::vector<Case> cases{
        {"one large file",
         {{"small", '0', "x"}, {"zeros", '0', std::string(2 * mib, '\0')}},
         {mib, 0},
         "The project unpacks to more than 1 MB",
         "\"zeros\""},
        {"a flood of empty files",
         empty_files,
         {mib, 0},
         "The project unpacks to more than 1 MB",
         "\"f256\""},
        {"no free space",
         {{"data.bin", '0', std::string(64 * 1024, 'd')}},
         {UINT64_MAX, UINT64_MAX / 2},
         "Not enough free space on the server to unpack",
         "\"data.bin\""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path release = dir.path() / "release";
        fs::create_directory(release);
        const fs::path archive = dir.path() / "p.tar.gz";
        write_gzip(archive, tar_of(c.entries));
        auto unpacked = unpack_project_archive(archive, release, c.limits);
        ASSERT_FALSE(unpacked) << c.what;
        EXPECT_NE(unpacked.error().text().find(c.message), std::string::npos) << unpacked.error().text();
        EXPECT_NE(unpacked.error().text().find(c.entry), std::string::npos) << unpacked.error().text();
        // Strips the quotes to get the file name: "zeros" with its quotes has 7 characters, and
        // the 5 from index 1 are the name.
        const std::string refused = c.entry.substr(1, c.entry.size() - 2);
        EXPECT_FALSE(fs::exists(release / refused)) << c.what;
    }
}

TEST(Unpack, SaysWhatAnUploadIsWhenItIsNoArchive) {
    TempDir dir;
    const fs::path release = dir.path() / "release";
    fs::create_directory(release);
    const fs::path archive = dir.path() / "p.tar.gz";
    struct Case {
        std::string what;
        // Rewrites the same archive path just before the case is unpacked. The lambdas hold
        // archive by reference, so it must outlive the list.
        std::function<void()> write;
        std::string message;
    };
    // An empty file and a gzip stream of nothing get different messages: the second has valid
    // compressed bytes but no entry inside. A well-formed tar is still refused when it is not
    // compressed.
    const std::vector<Case> cases{
        {"an empty file", [&] { write_file(archive, ""); }, "The uploaded archive is empty"},
        {"plain text", [&] { write_file(archive, "not gzip at all"); },
         "The uploaded archive is not gzip-compressed"},
        {"an uncompressed tar",
         [&] {
             write_file(archive, tar_of({{"Dockerfile", '0', "x"}}));
         },
         "The uploaded archive is not gzip-compressed"},
        {"gzip of nothing", [&] { write_gzip(archive, ""); }, "The uploaded archive holds no files"},
    };
    for (const Case& c : cases) {
        c.write();
        auto unpacked = unpack_project_archive(archive, release);
        ASSERT_FALSE(unpacked) << c.what;
        // Position 0 means that the error has to begin with the message, not just contain it.
        EXPECT_EQ(unpacked.error().text().find(c.message), 0u) << c.what << ": " << unpacked.error().text();
    }
}

TEST(Unpack, NamesTheEntryItCannotWrite) {
    TempDir dir;
    const fs::path release = dir.path() / "release";
    fs::create_directory(release);
    const fs::path archive = dir.path() / "p.tar.gz";
    // The last component has 304 characters, above the 255 that common Linux file systems allow.
    // The name itself is relative and does not climb, so the failure comes from creating the file.
    const std::string too_long = "src/" + std::string(300, 'n') + ".txt";
    write_gzip(archive, tar_of({{"././@LongLink", 'L', too_long + '\0'}, {"short", '0', "x"}}));
    auto unpacked = unpack_project_archive(archive, release);
    ASSERT_FALSE(unpacked);
    // The error must give the long name from the 'L' entry, not the "short" of the header that
    // follows it.
    EXPECT_NE(unpacked.error().text().find("\"" + too_long + "\""), std::string::npos)
        << unpacked.error().text();
    // This is the system's own text for ENAMETOOLONG.
    EXPECT_NE(unpacked.error().text().find("File name too long"), std::string::npos)
        << unpacked.error().text();
}

TEST(Unpack, ReadsAGzipStreamOfSeveralMembers) {
    TempDir dir;
    const fs::path release = dir.path() / "release";
    fs::create_directory(release);
    const std::string tar = tar_of({{"a.txt", '0', std::string(3000, 'a')}, {"b.txt", '0', "bee"}});
    const fs::path first = dir.path() / "1.gz";
    const fs::path second = dir.path() / "2.gz";
    // The header ends at byte 512 and a.txt's content at 3512, so the cut at 1700 falls inside the
    // content, after 1188 of its 3000 bytes.
    write_gzip(first, tar.substr(0, 1700));
    write_gzip(second, tar.substr(1700));
    const fs::path archive = dir.path() / "p.tar.gz";
    // Gzip streams joined end to end are again a valid gzip file. A reader that stopped after the
    // first would cut a.txt short and never reach b.txt, which lies wholly in the second.
    write_file(archive, read_file(first) + read_file(second));
    auto unpacked = unpack_project_archive(archive, release);
    ASSERT_TRUE(unpacked) << unpacked.error().text();
    EXPECT_EQ(read_file(release / "a.txt"), std::string(3000, 'a'));
    EXPECT_EQ(read_file(release / "b.txt"), "bee");
}

}  // namespace
}  // namespace wrenlift
