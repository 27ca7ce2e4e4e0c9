// The archive is judged by independent readers: GNU tar, bsdtar and Python's
// tarfile each list and unpack it, and the gzip wrapper is inflated with zlib
// directly.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "local/upload/archive.hpp"
#include "local/upload/byte_sink.hpp"
#include "local/upload/gzip_writer.hpp"
#include "local/upload/tar_writer.hpp"
#include "temp_dir.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Each test's own directory.
class TempDir : public testing_support::TempDir {
public:
    TempDir() : testing_support::TempDir("archive-test") {}
};

// Creates missing parent directories, so tests can name nested files directly. The ASSERT returns
// from this helper only: the failure is recorded, but the calling test goes on.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Follows symbolic links, and gives an empty string for a file that cannot be opened.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes one shell word of a path. Only the single quote needs treatment inside single quotes: it
// closes the word, follows as an escaped quote, and opens the word again.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct CommandResult {
    // The raw value from pclose, not the exit code: a reader that exits with 1 shows up as 256
    // here. Tests compare with 0 only, which means a normal exit with code 0. It stays -1 when the
    // command could not be started.
    int status = -1;
    std::string output;
};

// Runs a reader with its standard output captured; its standard error goes
// to the test log so a failure shows the reader's complaint.
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // Closed only after the output was read to its end; closing earlier could stop a reader that
    // is still writing, and its status would then tell nothing about the archive.
    result.status = ::pclose(pipe);
    return result;
}

// A final line break adds no empty line, and empty text gives no lines at all, which is what the
// test of the empty project counts on.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Linux keeps one directory per thread of the process in /proc/self/task. Taken before and after a
// call, the count shows whether worker threads outlived it.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

// The tar stream inside a gzip file, through GNU gzip.
std::string gunzip(const fs::path& archive) {
    // The exit status is dropped, so a damaged archive gives whatever gzip wrote before it
    // stopped. Callers that care about validity run gzip -t or a full reader as well.
    return run("gzip -dc " + shell_quote(archive.string())).output;
}

// Deterministic bytes that compress about as well as source text.
std::string text_like(std::size_t size, std::uint32_t seed) {
    // The state steps by a linear congruential formula modulo 2^32, and its top three bits pick
    // one of the eight words; the low bits of such a generator repeat after short periods. Seed 1
    // becomes 1015568748, which shifted right by 29 is 1, so that text starts with "value". The
    // final resize cuts the last word, so the length is exactly `size`.
    static const char* words[] = {"const ", "value", " = ", "render(", "props", ");\n", "  if (", "user"};
    std::string out;
    while (out.size() < size) {
        seed = seed * 1664525u + 1013904223u;
        out += words[seed >> 29];
    }
    out.resize(size);
    return out;
}

// Sorts a copy. The order in which a directory lists its files is unspecified, so tests with
// several walked files compare names through this.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Lists every member with its metadata and, for files, whether the content
// equals the file of the same relative name in the project (links followed)
// and the content itself in hex when it is short.
constexpr const char* tarfile_lister = R"(
import os, sys, tarfile
archive, mode, project = sys.argv[1], sys.argv[2], sys.argv[3]
with tarfile.open(archive, mode) as t:
    for m in t.getmembers():
        kind = 'dir' if m.isdir() else 'file' if m.isfile() else 'other:' + m.type.decode()
        same, data_hex = '-', '-'
        if m.isfile():
            data = t.extractfile(m).read()
            if len(data) != m.size:
                kind = 'short'
            if len(data) <= 4096:
                data_hex = data.hex()
            if project != '-':
                with open(os.path.join(project, m.name), 'rb') as f:
                    same = 'same' if f.read() == data else 'differs'
        name = m.name + ('/' if m.isdir() else '')
        print(kind, oct(m.mode), m.mtime, m.size, same, data_hex, name, sep='\t')
)";

// One row of the lister. The members stand in the order of the printed columns, because
// python_members fills them by position; a new column has to be added in both places. `same` is
// "-" for directories, and `data_hex` is "-" for directories and for files above 4096 bytes, but
// empty for an empty file.
struct Member {
    std::string kind;
    std::string mode;
    long long mtime = 0;
    unsigned long long size = 0;
    std::string same;
    std::string data_hex;
    std::string name;
};

// A writer that collects its stream in `tar`.
TarWriter writer_into(std::string& tar) {
    // The writer holds a reference to `tar`, so the string must outlive it. Each accepted piece is
    // appended at once, which lets a test take tar.size() as the position of the next header.
    return TarWriter([&tar](std::string_view bytes) -> Status {
        tar.append(bytes);
        return {};
    });
}

// Python's listing rows (see the lister above) of an uncompressed stream.
std::vector<std::string> tarfile_rows(const fs::path& dir, const std::string& tar) {
    // The name is relied on outside this function: the test of modification times runs GNU tar on
    // the same plain.tar afterwards.
    const fs::path archive = dir / "plain.tar";
    const fs::path lister = dir / "lister.py";
    write_file(archive, tar);
    write_file(lister, tarfile_lister);
    const std::string python = "/usr/bin/python3 " + shell_quote(lister.string());
    // "r:" accepts an uncompressed stream only, so a compressed one would fail here. The "-" in
    // place of a project directory turns the content comparison off and leaves "-" in that column.
    auto listed = run(python + " " + shell_quote(archive.string()) + " r: -");
    EXPECT_EQ(listed.status, 0) << "tarfile could not read the stream";
    return lines(listed.output);
}

// Gives each test a fresh root with an empty `project` to pack and a separate `out` for the
// archive. The lister script lies beside both, so it never turns up among the packed files.
class ArchiveTest : public ::testing::Test {
protected:
    fs::path project() const { return root_.path() / "project"; }
    fs::path out_dir() const { return root_.path() / "out"; }

    void SetUp() override {
        fs::create_directories(project());
        fs::create_directories(out_dir());
        lister_ = root_.path() / "list_members.py";
        write_file(lister_, tarfile_lister);
    }

    fs::path create_archive(const std::string& project_name = "site") {
        auto result = create_project_tar_gz(project(), project_name, out_dir());
        // ASSERT macros need a function that returns void, so the failure is recorded here and an
        // empty path returned. The test runs on, and the readers then complain about that path as
        // well.
        if (!result) ADD_FAILURE() << "archive failed: " << result.error().diagnostic();
        return result ? *result : fs::path();
    }

    // The members as tarfile reads them from the compressed archive, each
    // file's content compared with the project's file of the same name.
    std::vector<Member> python_members(const fs::path& archive) {
        auto listed = run("/usr/bin/python3 " + shell_quote(lister_.string()) + " " +
                          shell_quote(archive.string()) + " r:gz " + shell_quote(project().string()));
        EXPECT_EQ(listed.status, 0) << "tarfile could not read " << archive;
        std::vector<Member> members;
        for (const auto& line : lines(listed.output)) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            // Cuts the first six columns at their tabs and takes the rest of the line as the name,
            // so a tab within a name does not split it.
            for (int i = 0; i < 6; ++i) {
                const std::size_t tab = line.find('\t', start);
                fields.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            fields.push_back(line.substr(start));
            // The time is parsed as signed because files from before 1970 have negative times.
            members.push_back({fields[0], fields[1], std::stoll(fields[2]), std::stoull(fields[3]), fields[4],
                               fields[5], fields[6]});
        }
        return members;
    }

    // The entry names as all three readers see them, after checking that
    // they agree and that unpacking with both tar programs reproduces the
    // project's content for every file entry.
    std::vector<std::string> read_back(const fs::path& archive) {
        // Each program has to exit with 0, not merely print the right names: a reader can list all
        // entries and still object to what follows them.
        auto gnu = run("tar -tzf " + shell_quote(archive.string()));
        EXPECT_EQ(gnu.status, 0) << "GNU tar could not list the archive";
        auto bsd = run("bsdtar -tzf " + shell_quote(archive.string()));
        EXPECT_EQ(bsd.status, 0) << "bsdtar could not list the archive";
        std::vector<std::string> python_names;
        for (const auto& member : python_members(archive)) {
            python_names.push_back(member.name);
            EXPECT_NE(member.kind, "short") << member.name;
            if (member.kind == "file") {
                EXPECT_EQ(member.same, "same") << member.name;
            }
        }
        // Compared without sorting, so the readers must agree on the order too. Directories match
        // because the lister adds the trailing slash that both tar programs print. The names are
        // returned in archive order for tests that depend on it.
        EXPECT_EQ(lines(gnu.output), python_names);
        EXPECT_EQ(lines(bsd.output), python_names);

        // Each program unpacks into a directory of its own that is removed afterwards. Otherwise
        // files from an earlier unpacking could stand in for ones that this program failed to
        // write.
        for (const std::string tool : {"tar", "bsdtar"}) {
            const fs::path into = root_.path() / ("unpacked-" + tool);
            fs::create_directories(into);
            auto unpacked =
                run(tool + " -xzf " + shell_quote(archive.string()) + " -C " + shell_quote(into.string()));
            EXPECT_EQ(unpacked.status, 0) << tool << " could not unpack the archive";
            for (const auto& name : python_names) {
                if (name.ends_with("/")) {
                    EXPECT_TRUE(fs::is_directory(into / name)) << tool << ": " << name;
                } else {
                    // The project side is read through its links, so an entry made from a link is
                    // compared with the content of the link's target.
                    EXPECT_EQ(read_file(into / name), read_file(project() / name)) << tool << ": " << name;
                }
            }
            fs::remove_all(into);
        }
        return python_names;
    }

    TempDir root_;
    fs::path lister_;
};

TEST_F(ArchiveTest, LeavesOutExcludedNamesAtAnyDepth) {
    const std::vector<std::string> kept = {
        "src/app.js",   "README.md",       "package.json",           "server.LOG",        "log.txt",
        "server.log.1", "src/lib/util.js", "src/deep/notes/log.txt", "public/index.html",
    };
    // A name need not equal an excluded one to be left out: distribution.md, rebuild.sh and
    // targets.json merely contain such a word, and src/build.rs shows that this holds for files
    // below the top. Log files go by the ending alone, in lower case, which is why server.LOG,
    // log.txt and server.log.1 are in the other list.
    const std::vector<std::string> left_out = {
        "node_modules/pkg/index.js",
        ".git/HEAD",
        "target/debug/app",
        "dist/bundle.js",
        ".next/server/page.js",
        "build/out.o",
        "src/node_modules/x/y.js",
        "packages/web/.git/config",
        "a/b/target/x",
        "a/dist/y",
        "src/.next/z",
        "lib/build/w",
        ".gitignore",
        ".github/workflows/ci.yml",
        ".envrc",
        ".env.local",
        ".env",
        "distribution.md",
        "rebuild.sh",
        "targets.json",
        "src/build.rs",
        "server.log",
        "src/deep/server.log",
        "logs/app.log",
    };
    for (const auto& name : kept) write_file(project() / name, "kept " + name);
    for (const auto& name : left_out) write_file(project() / name, "left out " + name);
    // Directories get no entry of their own in the walk, so an empty one leaves no trace in the
    // archive.
    fs::create_directories(project() / "empty/nested");
    // Never looked at, so a broken link there is no error.
    fs::create_symlink("nowhere", project() / "dist-link");

    const auto names = read_back(create_archive());
    EXPECT_EQ(sorted(names), sorted(kept));
}

TEST_F(ArchiveTest, AddsBackEnvProductionAndNextCacheLastAndOnce) {
    write_file(project() / "index.js", "console.log(1)");
    write_file(project() / ".env.production", "SECRET=1\n");
    // Only the file at the top of the project is added back; one of the same name further down
    // stays excluded.
    write_file(project() / "config/.env.production", "nested\n");
    write_file(project() / ".next/cache/images/a.webp", "img");
    write_file(project() / ".next/cache/fetch.json", "{}");
    write_file(project() / ".next/server/page.js", "page");

    const auto archive = create_archive();
    const auto names = read_back(archive);
    // Not sorted: what is added back must follow everything the walk found. The cache is a single
    // directory entry, and the files below it are not packed.
    const std::vector<std::string> expected = {"index.js", ".env.production", ".next/cache/"};
    EXPECT_EQ(names, expected);

    const auto members = python_members(archive);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[2].kind, "dir");
    EXPECT_EQ(members[2].size, 0u);
}

TEST_F(ArchiveTest, NextCacheThatIsAFileIsAddedAsTheFile) {
    // These 12 bytes are the size expected below. As a plain file the entry has no trailing slash
    // and carries its content.
    write_file(project() / ".next/cache", "cached bytes");
    const auto archive = create_archive();
    EXPECT_EQ(read_back(archive), std::vector<std::string>{".next/cache"});
    const auto members = python_members(archive);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].kind, "file");
    EXPECT_EQ(members[0].size, 12u);
}

TEST_F(ArchiveTest, EmptyProjectGivesAnEmptyButValidArchive) {
    // With no entries the readers must still exit with 0 and print nothing, so the stream has to
    // be a complete archive, not an empty file.
    const auto archive = create_archive();
    EXPECT_TRUE(read_back(archive).empty());
}

TEST_F(ArchiveTest, ProjectDirectoryBelowExcludedNamesIsArchivedNormally) {
    // Exclusion applies to names below the project directory only. If the whole path were matched,
    // each of these parents would empty the archive.
    const fs::path nested = root_.path() / "build/dist/node_modules/.env/project";
    write_file(nested / "src/app.js", "app");
    auto result = create_project_tar_gz(nested, "nested", out_dir());
    ASSERT_TRUE(result) << result.error().diagnostic();
    auto listed = run("tar -tzf " + shell_quote(result->string()));
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(lines(listed.output), std::vector<std::string>{"src/app.js"});
}

// With TMPDIR inside the project, the directory that receives the archive
// is met by the walk; packing it would pack the archive into itself.
TEST_F(ArchiveTest, OutputDirectoryInsideTheProjectIsLeftOut) {
    write_file(project() / "index.html", "hi");
    write_file(project() / "tmp/notes.txt", "kept");
    const fs::path out = project() / "tmp/wrenlift-private";
    // Shows that the whole output directory is skipped, not just the archive being written. The
    // link created next leads to the same directory under another name, so comparing names alone
    // would not be enough to recognise it.
    write_file(out / "earlier.txt", "not part of the project");
    fs::create_directory_symlink(out, project() / "link-to-out");
    auto result = create_project_tar_gz(project(), "site", out);
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(result->parent_path(), out);
    EXPECT_EQ(sorted(read_back(*result)), (std::vector<std::string>{"index.html", "tmp/notes.txt"}));
}

TEST_F(ArchiveTest, WalkCalledOnASubdirectoryNamesEntriesFromTheBase) {
    write_file(project() / "src/app.js", "app");
    write_file(project() / "src/lib/util.js", "util");
    write_file(project() / "top.txt", "top");
    std::string tar;
    TarWriter writer = writer_into(tar);
    // The second argument is where the walk starts and the third is what names are relative to:
    // the file is recorded as src/app.js, not app.js, and top.txt is never reached.
    ASSERT_TRUE(add_dir_contents(writer, project() / "src", project()));
    ASSERT_TRUE(writer.finish());
    std::vector<std::string> names;
    // The name is the last column, so it is the text after the last tab.
    for (const auto& row : tarfile_rows(root_.path(), tar)) names.push_back(row.substr(row.rfind('\t') + 1));
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"src/app.js", "src/lib/util.js"}));
}

// Unsigned bytes are needed for the header checks: where char is signed, 0x8b would read as a
// negative number and never equal the constant.
std::vector<unsigned char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST_F(ArchiveTest, IsOneGzipMemberNamingTheTarWithZeroTime) {
    write_file(project() / "a.txt", std::string(3000, 'a'));
    const auto archive = create_archive("my-app");
    ASSERT_EQ(archive.filename(), "my-app.tar.gz");
    ASSERT_EQ(archive.parent_path(), out_dir());
    const auto raw = bytes_of(read_file(archive));
    const std::string name = "my-app.tar";
    // The least a gzip member with a name can hold: 10 fixed bytes, the name with its NUL, and the
    // 8-byte trailer, here 10 + 10 + 1 + 8 = 29. It also keeps the indexing below within the data.
    ASSERT_GT(raw.size(), 10 + name.size() + 1 + 8);

    EXPECT_EQ(raw[0], 0x1f);
    EXPECT_EQ(raw[1], 0x8b);
    EXPECT_EQ(raw[2], 8) << "compression method";
    EXPECT_EQ(raw[3], 0x08) << "flags: the file name and nothing else";
    for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(raw[i], 0) << "modification time byte " << i;
    EXPECT_EQ(raw[9], 3) << "operating system";
    // The comparison takes in the NUL that ends the name, so a longer name with the same beginning
    // would fail.
    EXPECT_EQ(std::string(raw.begin() + 10, raw.begin() + 10 + static_cast<long>(name.size()) + 1),
              name + std::string(1, '\0'));

    // Inflating stops at the end of the first member; nothing may follow it.
    z_stream stream{};
    // 15 is the largest window size; adding 16 makes zlib expect a gzip wrapper and refuse a bare
    // zlib stream.
    ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    // A single inflate call with Z_FINISH must have room for the whole output. One mebibyte is
    // ample for the 10240 bytes expected.
    std::vector<unsigned char> tar(1 << 20);
    stream.next_in = const_cast<unsigned char*>(raw.data());
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = tar.data();
    stream.avail_out = static_cast<uInt>(tar.size());
    const int code = inflate(&stream, Z_FINISH);
    const std::size_t tar_size = stream.total_out;
    const uInt left_over = stream.avail_in;
    inflateEnd(&stream);
    ASSERT_EQ(code, Z_STREAM_END);
    EXPECT_EQ(left_over, 0u) << "bytes after the first gzip member";

    // One header, 3000 bytes of content padded to 3072, two end blocks, and
    // the rest of the 10240-byte record.
    EXPECT_EQ(tar_size, 10240u);
    // The GNU form of the magic and version fields: "ustar", two spaces and a NUL at offset 257.
    // The length is given because the literal contains that NUL.
    EXPECT_EQ(std::string(tar.begin() + 257, tar.begin() + 265), std::string("ustar  \0", 8));
    // From 512 + 3072 = 3584 onwards there is nothing but zeros: the two end blocks and the
    // filling after them.
    EXPECT_TRUE(std::all_of(tar.begin() + 512 + 3072, tar.begin() + static_cast<long>(tar_size),
                            [](unsigned char c) { return c == 0; }));
}

TEST_F(ArchiveTest, ReplacesAnExistingArchiveOfTheSameName) {
    // Far longer than the new archive, so an old file that was overwritten but not cut would leave
    // bytes behind the gzip data, and the readers would meet them.
    write_file(out_dir() / "site.tar.gz", std::string(200000, 'x'));
    write_file(project() / "a.txt", "a");
    const auto archive = create_archive();
    EXPECT_EQ(read_back(archive), std::vector<std::string>{"a.txt"});
}

TEST_F(ArchiveTest, LongNamesSurviveIntact) {
    const std::vector<std::string> names = {
        std::string(96, 'a') + ".txt",           // exactly fills the name field
        std::string(97, 'b') + ".txt",           // one byte too long
        "src/" + std::string(200, 'c') + ".js",  // well past the field
        std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(60, 'f') + "/" +
            std::string(60, 'g') + "/" + std::string(60, 'h') + ".txt",  // beyond 255 bytes
    };
    // Guards the lengths that the cases stand for: 96 + 4 bytes are exactly the 100 of the name
    // field. The last path has five parts of 60, four slashes and ".txt", 308 in all, while no
    // single part comes near the 255 bytes that file systems commonly allow for one name.
    ASSERT_EQ(names[0].size(), 100u);
    ASSERT_GT(names[3].size(), 255u);
    for (const auto& name : names) write_file(project() / name, "content of " + name);
    EXPECT_EQ(sorted(read_back(create_archive())), sorted(names));
}

TEST_F(ArchiveTest, FollowsSymbolicLinksAndStopsAtCycles) {
    const fs::path outside = root_.path() / "outside";
    write_file(outside / "shared.txt", "shared content");
    write_file(outside / "lib/helper.js", "helper");
    write_file(project() / "real/file.txt", "real");

    fs::create_symlink(outside / "shared.txt", project() / "linked.txt");
    fs::create_symlink(outside / "lib", project() / "vendor");
    fs::create_symlink("real", project() / "alias");        // a directory that is not an ancestor
    fs::create_symlink("..", project() / "real/up");        // back to the project itself
    fs::create_symlink(".", project() / "real/self");       // the directory being walked
    fs::create_symlink(project(), project() / "real/top");  // the top by absolute path

    const auto archive = create_archive();
    // Entries carry the path that was walked, not the target's: helper.js appears under vendor.
    // The content of `real` is packed twice, since alias leads to a directory that is not being
    // walked at that moment. The links up, self and top add nothing, whichever way `real` is
    // entered.
    const std::vector<std::string> expected = {"linked.txt", "vendor/helper.js", "alias/file.txt",
                                               "real/file.txt"};
    EXPECT_EQ(sorted(read_back(archive)), sorted(expected));

    for (const auto& member : python_members(archive)) {
        EXPECT_EQ(member.kind, "file") << member.name << " stored as something other than a regular file";
        if (member.name == "linked.txt") {
            // The length of "shared content", that is, of the target and not of the link.
            EXPECT_EQ(member.size, 14u);
        }
    }
}

TEST_F(ArchiveTest, RecordsModeAndModificationTime) {
    struct Case {
        std::string name;
        fs::perms mode;
        long long mtime;
        std::string listed_mode;  // as GNU tar shows it
    };
    const std::vector<Case> cases = {
        {"plain.txt", fs::perms(0644), 1000000000, "-rw-r--r--"},
        {"script.sh", fs::perms(0751), 1700000000, "-rwxr-x--x"},
        {"secret.key", fs::perms(0600), 0, "-rw-------"},
        {"setuid-tool", fs::perms(04755), 1234567890, "-rwsr-xr-x"},
        {"before-epoch.txt", fs::perms(0444), -315619200, "-r--r--r--"},
    };
    std::map<std::string, long long> expected_mtime;
    for (const auto& c : cases) {
        write_file(project() / c.name, c.name);
        // Mode and time are set after the content: a 0444 file could not be opened for writing by
        // an ordinary user, and writing would renew the modification time.
        fs::permissions(project() / c.name, c.mode);
        // The epoch of file_clock is left to the implementation, so seconds since 1970 have to be
        // converted rather than used directly.
        const auto when =
            std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(c.mtime)));
        fs::last_write_time(project() / c.name, when);
        // floor rounds towards the past on both sides of 1970, where a plain cast would round
        // negative times up.
        const auto stored = std::chrono::floor<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(fs::last_write_time(project() / c.name)));
        ASSERT_EQ(stored.time_since_epoch().count(), c.mtime)
            << c.name << ": the file system cannot hold the time";
        expected_mtime[c.name] = c.mtime;
    }

    const auto archive = create_archive();
    read_back(archive);
    const auto members = python_members(archive);
    ASSERT_EQ(members.size(), cases.size());
    for (const auto& c : cases) {
        const auto it =
            std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == c.name; });
        ASSERT_NE(it, members.end()) << c.name;
        std::ostringstream mode;
        // Spells the mode as Python's oct does: 04755 becomes "0o4755", so the set-user-ID bit is
        // compared as well.
        mode << "0o" << std::oct << static_cast<unsigned>(c.mode);
        EXPECT_EQ(it->mode, mode.str()) << c.name;
        EXPECT_EQ(it->mtime, expected_mtime[c.name]) << c.name;
    }

    // UTC keeps the listed times independent of the machine's time zone, and --full-time makes tar
    // print the seconds.
    auto verbose = run("TZ=UTC tar -tzvf " + shell_quote(archive.string()) + " --full-time --numeric-owner");
    ASSERT_EQ(verbose.status, 0);
    for (const auto& c : cases) {
        const auto listed = lines(verbose.output);
        const auto line = std::find_if(listed.begin(), listed.end(),
                                       [&](const std::string& l) { return l.ends_with(" " + c.name); });
        ASSERT_NE(line, listed.end()) << c.name;
        EXPECT_TRUE(line->starts_with(c.listed_mode + " ")) << *line;
    }
    EXPECT_NE(verbose.output.find("1960-01-01 00:00:00 before-epoch.txt"), std::string::npos)
        << verbose.output;
}

TEST_F(ArchiveTest, RecordsOwnerIdsAndNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    write_file(project() / "mine.txt", "a");
    write_file(project() / "theirs.txt", "b");
    ASSERT_EQ(::chown((project() / "mine.txt").c_str(), 0, 0), 0);
    // Checked by number only, since no user or group needs to exist under these ids. The names in
    // the header are checked on the file owned by root.
    ASSERT_EQ(::chown((project() / "theirs.txt").c_str(), 43210, 43211), 0);

    const auto archive = create_archive();
    auto numeric = run("tar -tzvf " + shell_quote(archive.string()) + " --numeric-owner");
    ASSERT_EQ(numeric.status, 0);
    auto named = run("tar -tzvf " + shell_quote(archive.string()));
    ASSERT_EQ(named.status, 0);
    auto listed = [](const std::string& listing, const std::string& name) {
        for (const auto& line : lines(listing)) {
            // The space before the name keeps a longer name with the same ending from matching.
            if (line.ends_with(" " + name)) return line;
        }
        return std::string();
    };
    EXPECT_NE(listed(numeric.output, "mine.txt").find(" 0/0 "), std::string::npos) << numeric.output;
    EXPECT_NE(listed(numeric.output, "theirs.txt").find(" 43210/43211 "), std::string::npos)
        << numeric.output;
    EXPECT_NE(listed(named.output, "mine.txt").find(" root/root "), std::string::npos) << named.output;
}

TEST_F(ArchiveTest, KeepsContentOfEmptyLargeAndBinaryFiles) {
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    std::string large;
    large.reserve(5 * 1024 * 1024 + 123);
    std::uint32_t state = 12345;
    // Takes the top byte of each state, which gives bytes that hardly compress, unlike the word
    // lists of text_like. The odd 123 bytes leave the last block of the content partly filled, so
    // 389 bytes of padding must follow.
    while (large.size() < 5 * 1024 * 1024 + 123) {
        state = state * 1664525u + 1013904223u;
        large += static_cast<char>(state >> 24);
    }
    write_file(project() / "empty.txt", "");
    write_file(project() / "bytes.bin", every_byte + every_byte);
    write_file(project() / "large.bin", large);
    // Exactly one block, so no padding may follow. Its zeros look like an end-of-archive block,
    // and a reader gets past them only if the size in the header is right.
    write_file(project() / "exact-block.bin", std::string(512, '\0'));

    const auto archive = create_archive();
    EXPECT_EQ(sorted(read_back(archive)),
              (std::vector<std::string>{"bytes.bin", "empty.txt", "exact-block.bin", "large.bin"}));
    for (const auto& member : python_members(archive)) {
        EXPECT_EQ(member.size, fs::file_size(project() / member.name)) << member.name;
    }
}

TEST_F(ArchiveTest, FailuresEndTheArchiveWithTheirError) {
    // Root may read files and directories whatever their mode, so the cases that expect EACCES
    // would succeed and have to be skipped.
    const bool privileged = ::geteuid() == 0;
    struct Case {
        std::string what;
        std::function<void(const fs::path& project, const fs::path& out)> setup;
        int expected_errno;            // 0 for one of our own messages
        std::string expected_message;  // a part of that message
        bool needs_unprivileged = false;
    };
    // Each setup receives an existing, empty project and output directory and plants one obstacle.
    // System errors are matched by errno; for an unsupported file type only the beginning of the
    // message is compared, since it goes on with more text.
    const std::vector<Case> cases = {
        {"dangling link",
         [](const fs::path& p, const fs::path&) { fs::create_symlink("gone", p / "broken"); }, ENOENT, ""},
        {"dangling link below",
         [](const fs::path& p, const fs::path&) {
             fs::create_directories(p / "src");
             fs::create_symlink("../missing", p / "src/broken");
         },
         ENOENT, ""},
        {"fifo",
         [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo((p / "pipe").c_str(), 0600), 0); }, 0,
         "unsupported file type: "},
        {"missing output directory",
         [](const fs::path& p, const fs::path& out) {
             write_file(p / "a.txt", "a");
             fs::remove_all(out);
         },
         ENOENT, ""},
        {"unreadable file",
         [](const fs::path& p, const fs::path&) {
             write_file(p / "locked.txt", "locked");
             fs::permissions(p / "locked.txt", fs::perms::none);
         },
         EACCES, "", true},
        {"fifo added back after many blocks",
         [](const fs::path& p, const fs::path&) {
             // Forty blocks go through the compressor before the failure, as .env.production is
             // added back only after the walk. This is the case where workers and a partly written
             // archive exist when the error comes.
             write_file(p / "big.txt", text_like(40 * gzip_block_size, 7));
             ASSERT_EQ(::mkfifo((p / ".env.production").c_str(), 0600), 0);
         },
         0, "unsupported file type: "},
        {"unlistable directory",
         [](const fs::path& p, const fs::path&) {
             write_file(p / "locked/a.txt", "a");
             fs::permissions(p / "locked", fs::perms::none);
         },
         EACCES, "", true},
    };
    for (const auto& c : cases) {
        if (c.needs_unprivileged && privileged) continue;  // permissions do not stop a privileged user
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path project = dir.path() / "project";
        const fs::path out = dir.path() / "out";
        fs::create_directories(project);
        fs::create_directories(out);
        c.setup(project, out);

        // Taken right before the call; the count must be the same once it has returned, so the
        // error path has to wait for the workers to end, not just tell them to.
        const std::size_t threads_before = thread_count();
        auto result = create_project_tar_gz(project, "site", out);
        ASSERT_FALSE(result);
        EXPECT_EQ(thread_count(), threads_before) << "workers left running";
        // One case removes the output directory itself, and then there is nothing to list.
        if (fs::exists(out)) {
            EXPECT_EQ(files_in(out), std::vector<std::string>{}) << "an archive was left behind";
        }
        if (c.expected_errno != 0) {
            EXPECT_EQ(result.error().source(), ErrorSource::os) << result.error().diagnostic();
            EXPECT_EQ(result.error().code(), c.expected_errno) << result.error().diagnostic();
        } else {
            EXPECT_EQ(result.error().source(), ErrorSource::message);
            EXPECT_TRUE(result.error().text().starts_with(c.expected_message)) << result.error().text();
        }
        // Gives the owner access again, or the temporary directory could not be removed. Errors go
        // into `ec` and are ignored: dangling links have no target to change, and not every case
        // has a `locked`.
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(project, ec))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::permissions(project / "locked", fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

// Sizes around the compressor's block and the tar header's name field, so
// that blocks end inside headers, inside content and exactly between them.
TEST_F(ArchiveTest, ParallelAndSerialCompressionCarryTheSameTarStream) {
    const std::size_t block = gzip_block_size;
    write_file(project() / "empty.txt", "");
    write_file(project() / "src/empty-too.js", "");
    write_file(project() / "one-block.bin", text_like(block, 1));
    write_file(project() / "block-and-a-byte.bin", text_like(block + 1, 2));
    write_file(project() / "block-less-a-byte.bin", text_like(block - 1, 3));
    // Together with its 512-byte header this content fills exactly one block.
    write_file(project() / "header-short-of-a-block.bin", text_like(block - 512, 4));
    write_file(project() / "many-blocks.bin", text_like(23 * block + 333, 5));
    write_file(project() / "src/small.js", "export {}\n");
    // The path has 150 + 1 + 120 + 4 = 275 bytes, well past the 100 of the name field, so the
    // records for long names take part in the comparison too.
    write_file(project() / (std::string(150, 'n') + "/" + std::string(120, 'm') + ".txt"), text_like(700, 6));

    auto archive = create_project_tar_gz(project(), "site", out_dir());
    ASSERT_TRUE(archive) << archive.error().diagnostic();
    EXPECT_EQ(run("gzip -t " + shell_quote(archive->string())).status, 0);
    read_back(*archive);
    // The reference for the loop below. Each further archive walks the same unchanged project, so
    // the streams must match byte for byte whatever the number of workers.
    const std::string stream = gunzip(*archive);
    ASSERT_FALSE(stream.empty());

    for (unsigned workers : {1u, 2u, 5u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const fs::path path = root_.path() / ("w" + std::to_string(workers) + ".tar.gz");
        auto gzip = GzipWriter::create(path, "site.tar", workers);
        ASSERT_TRUE(gzip);
        TarWriter tar(*gzip);
        ASSERT_TRUE(add_dir_contents(tar, project(), project()));
        // The tar writer finishes first, because its end blocks still have to pass through the
        // compressor; finishing gzip completes the file.
        ASSERT_TRUE(tar.finish());
        ASSERT_TRUE(gzip->finish());
        EXPECT_EQ(run("gzip -t " + shell_quote(path.string())).status, 0);
        // Compared inside EXPECT_TRUE so that a difference does not print both streams, which run
        // to many blocks.
        EXPECT_TRUE(gunzip(path) == stream) << "the tar streams differ";
    }
}

// Passes everything on, and at the first header removes the project file
// that header does not name, while the walk is under way.
class RemovingSink final : public ByteSink {
public:
    RemovingSink(ByteSink& next, fs::path dir) : next_(next), dir_(std::move(dir)) {}

    // Relies on a header arriving through write at the start of a call, because the entry's name
    // is read from the first bytes up to the NUL. Content may also take the way of room and
    // commit, which pass straight through.
    Status write(std::string_view bytes) override {
        if (!removed_) {
            removed_ = true;
            const std::string name(bytes.substr(0, bytes.find('\0')));
            // The order of the walk is not known beforehand, so the file removed is whichever one
            // the first header does not name. It is gone before the walk comes to open it.
            fs::remove(dir_ / (name == "first.txt" ? "second.txt" : "first.txt"));
        }
        return next_.write(bytes);
    }
    Result<std::span<char>> room() override { return next_.room(); }
    Status commit(std::size_t count) override { return next_.commit(count); }

private:
    // Not owned: the sink behind must outlive this one, which the test ensures by declaring it
    // first.
    ByteSink& next_;
    fs::path dir_;
    bool removed_ = false;
};

TEST_F(ArchiveTest, AFileRemovedDuringTheWalkEndsTheArchiveAndLeavesNoFile) {
    // Ten blocks each, so that compression is well under way when the second file turns out to be
    // missing.
    write_file(project() / "first.txt", text_like(10 * gzip_block_size, 8));
    write_file(project() / "second.txt", text_like(10 * gzip_block_size, 9));
    const fs::path path = out_dir() / "site.tar.gz";
    const std::size_t threads_before = thread_count();
    {
        // Neither finish is called after the failure, so destroying the writer has to stop its
        // workers and remove the unfinished file. The enclosing block makes that happen before the
        // checks that follow it.
        auto gzip = GzipWriter::create(path, "site.tar", 3);
        ASSERT_TRUE(gzip);
        RemovingSink sink(*gzip, project());
        TarWriter tar(sink);
        auto walked = add_dir_contents(tar, project(), project());
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error().source(), ErrorSource::os);
        EXPECT_EQ(walked.error().code(), ENOENT) << walked.error().diagnostic();
    }
    EXPECT_EQ(thread_count(), threads_before);
    EXPECT_EQ(files_in(out_dir()), std::vector<std::string>{});
}

TEST(TarWriterContent, WritesExactlyTheRecordedSizeAndRefusesASourceThatEndsEarly) {
    TempDir dir;
    std::string tar;
    TarWriter writer = writer_into(tar);
    // Serves `content` in pieces of at most 7 bytes and never more than asked.
    auto serve = [](std::string content) {
        // Each returned reader keeps its own copy of the content and its own position. It hands
        // out the smallest of what is asked, what is left and 7 bytes; 0 marks the end of the
        // source.
        return [content, offset = std::size_t{0}](char* buffer,
                                                  std::size_t capacity) mutable -> Result<std::size_t> {
            const std::size_t n = std::min({capacity, content.size() - offset, std::size_t{7}});
            std::copy_n(content.data() + offset, n, buffer);
            offset += n;
            return n;
        };
    };
    // The fourth value is the recorded size and the fifth the modification time. The source holds
    // more than 5 bytes, so only "much " may be stored.
    TarEntry grown{"grown.txt", TarEntryType::file, 0644, 5, 0, 0, 0, {}, {}};
    TarEntry after{"after.txt", TarEntryType::file, 0644, 3, 0, 0, 0, {}, {}};
    ASSERT_TRUE(writer.append_file(grown, serve("much more than five bytes")));
    // A second entry shows that the stream is still aligned after the cut: surplus bytes from the
    // first would make its header unreadable.
    ASSERT_TRUE(writer.append_file(after, serve("end")));
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(tar.size() % tar_record_size, 0u);

    const auto rows = tarfile_rows(dir.path(), tar);
    ASSERT_EQ(rows.size(), 2u);
    auto hex = [](const std::string& text) {
        std::string out;
        const char* digits = "0123456789abcdef";
        for (unsigned char c : text) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    EXPECT_EQ(rows[0], "file\t0o644\t0\t5\t-\t" + hex("much ") + "\tgrown.txt");
    EXPECT_EQ(rows[1], "file\t0o644\t0\t3\t-\t" + hex("end") + "\tafter.txt");

    std::string other;
    TarWriter cut_short = writer_into(other);
    // Records 40 bytes while the source has 10, served as 7 and 3 and then 0. The message has to
    // name the 30 that are missing.
    TarEntry shrunk{"shrunk.txt", TarEntryType::file, 0644, 40, 0, 0, 0, {}, {}};
    auto refused = cut_short.append_file(shrunk, serve("only ten b"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "shrunk.txt shrank by 30 bytes while it was being archived");
}

// Passes everything on; once the header of `victim` has gone by, changes that
// file on the disk (after its size was taken, before its content is read).
class ChangingSink final : public ByteSink {
public:
    ChangingSink(ByteSink& next, fs::path victim, std::function<void(const fs::path&)> change)
        : next_(next), victim_(std::move(victim)), change_(std::move(change)) {}

    Status write(std::string_view bytes) override {
        // Compares with the bare file name, so the victim must lie at the top of the project and
        // its name must fit the header's name field. The flag is set before the change is made,
        // which happens once.
        if (!changed_ && bytes.substr(0, bytes.find('\0')) == victim_.filename().string()) {
            changed_ = true;
            change_(victim_);
        }
        return next_.write(bytes);
    }
    Result<std::span<char>> room() override { return next_.room(); }
    Status commit(std::size_t count) override { return next_.commit(count); }
    // Lets the test prove that the change took place; without it, a header that was never
    // recognised would look like a file that survived its change.
    bool changed() const { return changed_; }

private:
    ByteSink& next_;
    fs::path victim_;
    std::function<void(const fs::path&)> change_;
    bool changed_ = false;
};

TEST_F(ArchiveTest, AFileChangedWhileItIsReadIsCutAtItsSizeOrRefusedWhenItShrank) {
    // Longer than three blocks, so the file cannot be read in full before the change, which
    // happens when its header is written.
    const std::string original = text_like(3 * gzip_block_size + 77, 4);
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> change;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::app) << std::string(100000, 'g'); },
         false},
        {"shrinks", [](const fs::path& p) { fs::resize_file(p, 1000); }, true},
        {"is emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path project = dir.path() / "project";
        write_file(project / "changing.bin", original);
        const fs::path path = dir.path() / "site.tar.gz";
        // Declared outside the block because the writers must be gone before the archive is read,
        // while the outcome is needed afterwards.
        Status walked;
        bool changed = false;
        {
            auto gzip = GzipWriter::create(path, "site.tar", 2);
            ASSERT_TRUE(gzip);
            ChangingSink sink(*gzip, project / "changing.bin", c.change);
            TarWriter tar(sink);
            walked = add_dir_contents(tar, project, project);
            // Each step runs only if the one before succeeded, so `walked` ends up holding the
            // first error.
            if (walked) walked = tar.finish();
            if (walked) walked = gzip->finish();
            changed = sink.changed();
        }
        ASSERT_TRUE(changed) << "the file was not changed during the walk";
        if (c.refused) {
            ASSERT_FALSE(walked);
            EXPECT_TRUE(walked.error().text().starts_with("changing.bin shrank by "))
                << walked.error().text();
            // A refused archive was never finished, so there is nothing to read back.
            continue;
        }
        ASSERT_TRUE(walked) << walked.error().diagnostic();
        const std::string stream = gunzip(path);
        // The appended bytes must not appear as a further entry.
        EXPECT_EQ(tarfile_rows(dir.path(), stream).size(), 1u);
        // The 12 characters of the name and the NUL after them, at the very start of the stream:
        // the entry's own header comes first, and the content follows one block later.
        EXPECT_EQ(stream.substr(0, 13), std::string("changing.bin\0", 13));
        EXPECT_TRUE(stream.substr(tar_block_size, original.size()) == original)
            << "not the content as long as it was measured";
    }
}

// Times beyond the octal field (and before 1970) are beyond what many file
// systems store, so the header encoding is checked through the writer.
TEST(TarWriterHeader, TimesOutsideTheOctalRangeReadBackExactly) {
    struct Case {
        long long mtime;
        unsigned char first_byte;  // of the field: a digit, or the base-256 marker
        std::string shown;         // by GNU tar in UTC
    };
    // Eleven octal digits hold at most 8^11 - 1 = 8589934591, written 77777777777, hence the '7'.
    // One second more needs the binary form, whose first byte is 0x80. Negative times are stored
    // in two's complement, so theirs is 0xff.
    const std::vector<Case> cases = {
        {8589934591LL, '7', "2242-03-16 12:56:31"},  // the largest octal value
        {8589934592LL, 0x80, "2242-03-16 12:56:32"}, {10413792000LL, 0x80, "2300-01-01 00:00:00"},
        {-1, 0xff, "1969-12-31 23:59:59"},           {-315619200LL, 0xff, "1960-01-01 00:00:00"},
    };
    TempDir dir;
    std::string tar;
    TarWriter writer = writer_into(tar);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The entries are empty and their names short, so each adds one header, which starts where
        // the stream ended before the call.
        const std::size_t header_at = tar.size();
        TarEntry entry{"t" + std::to_string(i), TarEntryType::file, 0644, 0, cases[i].mtime, 0, 0, {}, {}};
        ASSERT_TRUE(writer.append_file(entry, [](char*, std::size_t) -> Result<std::size_t> { return 0; }));
        // The time field follows name, mode, the two owner ids and size: 100 + 8 + 8 + 8 + 12 =
        // 136.
        EXPECT_EQ(static_cast<unsigned char>(tar[header_at + 136]), cases[i].first_byte) << cases[i].mtime;
    }
    ASSERT_TRUE(writer.finish());
    const auto rows = tarfile_rows(dir.path(), tar);
    // Reads the file that tarfile_rows has just written, so this call has to come after it.
    auto verbose = run("TZ=UTC tar -tvf " + shell_quote((dir.path() / "plain.tar").string()) +
                       " --full-time --numeric-owner");
    ASSERT_EQ(verbose.status, 0);
    const auto gnu_rows = lines(verbose.output);
    ASSERT_EQ(rows.size(), cases.size());
    ASSERT_EQ(gnu_rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "t" + std::to_string(i);
        // The two tabs in a row enclose the hex column, which is empty for an empty file; the "-"
        // before them says that no project was compared.
        EXPECT_EQ(rows[i], "file\t0o644\t" + std::to_string(cases[i].mtime) + "\t0\t-\t\t" + name);
        EXPECT_TRUE(gnu_rows[i].ends_with(cases[i].shown + " " + name)) << gnu_rows[i];
    }
}

TEST(TarWriterContent, ReportsTheSinksAndTheReadersErrors) {
    TarEntry entry{"a.txt", TarEntryType::file, 0644, 10, 0, 0, 0, {}, {}};
    // Refuses the first bytes it is given, so its error must be reported, not the shortfall of a
    // reader that has nothing to give for the 10 bytes recorded.
    TarWriter failing_sink([](std::string_view) -> Status { return Error::os(ENOSPC); });
    auto nothing = [](char*, std::size_t) -> Result<std::size_t> { return 0; };
    auto written = failing_sink.append_file(entry, nothing);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), ENOSPC);

    // Accepts everything, so the error from the reader is the only one that can come back, and it
    // must keep its code.
    TarWriter writer([](std::string_view) -> Status { return {}; });
    auto broken = [](char*, std::size_t) -> Result<std::size_t> { return Error::os(EIO); };
    auto read = writer.append_file(entry, broken);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), EIO);
}

}  // namespace
}  // namespace wrenlift
