/*
 * Exercises whole-file reads, atomic writes and copies, renames, symbolic links, temporary
 * directories and path lookup on a real Linux file system. Tests on the fixture get their own
 * scratch directory, provoke an outcome there, then check content, permission bits and the names
 * left in the directory, so that a stray temporary file shows as an extra name. Small scope guards
 * change process-wide state (environment, umask, file size limit) and put it back when the scope
 * ends, including when a fatal assertion returns early. Since that state belongs to the whole
 * process, these tests can't run in parallel threads of one program.
 */
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;

// Lets a test change an environment variable and restores the earlier state at the end of the
// scope. An absent old_ means the variable was unset, which is kept apart from set but empty. The
// name is held as a bare pointer, so it must outlive the object; the string literals passed here
// do.
class ScopedVariable {
public:
    explicit ScopedVariable(const char* name) : name_(name) {
        // The value is copied at once, because a later setenv or unsetenv may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Sets the process's file creation mask and restores the former one, which umask() hands back when
// it sets the new one. Copying is ruled out so that the old mask is put back once.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Until destroyed, a write past `bytes` fails with EFBIG half way, the way a
// full disk fails it; the signal such a write raises, which would end the
// test program, is ignored meanwhile.
class ScopedFileSizeLimit {
public:
    // Ignores the signal before lowering the limit, so that the limit is not in force while
    // SIGXFSZ could still end the process. Each step records its success, and the destructor
    // undoes just the steps that took effect.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ignoring_ = ::sigaction(SIGXFSZ, &ignore, &old_action_) == 0;
        if (!ignoring_ || ::getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) return;
        struct rlimit limit = old_limit_;
        // Just the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without privileges.
        limit.rlim_cur = bytes;
        limited_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    // Undoes the steps in reverse: the limit goes first, while the signal is still ignored.
    ~ScopedFileSizeLimit() {
        if (limited_) ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        if (ignoring_) ::sigaction(SIGXFSZ, &old_action_, nullptr);
    }
    // False when either the signal or the limit could not be set. Tests assert it first, since
    // without the limit the write under test would succeed and the failure they look for would not
    // happen.
    bool active() const { return limited_; }

private:
    struct sigaction old_action_ {};
    struct rlimit old_limit_ {};
    bool ignoring_ = false;
    bool limited_ = false;
};

// A failed read is recorded as a test failure and gives an empty string, because the fatal ASSERT
// macros can't be used in a function that returns a value.
std::string read_text(const fs::path& path) {
    auto content = read_file(path);
    EXPECT_TRUE(content) << path;
    return content ? *content : std::string();
}

// A failed ASSERT here leaves this helper alone; the calling test carries on with its next line.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Returns the permission bits together with set-user-ID, set-group-ID and sticky, so an unexpected
// special bit fails a comparison too. stat() follows symbolic links, so for a link these are the
// target's bits.
mode_t permissions(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Lists the direct entries by name, whatever their kind and without descending. Comparing the
// whole set finds both missing files and leftovers whose names the test can't know.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A fresh scratch directory per test.
class FilesTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so dir() is not reached with
    // scratch_ empty. The directory goes away with the fixture object, after the test's own local
    // guards have been destroyed.
    void SetUp() override {
        auto dir = PrivateTempDir::create();
        ASSERT_TRUE(dir) << dir.error().text();
        scratch_.emplace(std::move(*dir));
    }

    const fs::path& dir() const { return scratch_->path(); }

    std::optional<PrivateTempDir> scratch_;
};

// ---- atomic writes ---------------------------------------------------------

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithExactContent) {
    fs::path target = dir() / "config.json";
    // The length is passed because the zero byte would otherwise end the string after "a". The six
    // bytes also cover a line ending that text mode might alter and a byte that is not valid
    // UTF-8.
    std::string binary("a\0b\r\n\xff", 6);
    ASSERT_TRUE(write_file_atomically(target, binary));
    EXPECT_EQ(read_text(target), binary);

    std::string big(300 * 1024, 'x');
    ASSERT_TRUE(write_file_atomically(target, big));
    EXPECT_EQ(read_text(target), big);

    // Going from 300 KiB to five bytes and then to none would expose any tail left over from the
    // longer content.
    ASSERT_TRUE(write_file_atomically(target, "short"));
    EXPECT_EQ(read_text(target), "short");
    ASSERT_TRUE(write_file_atomically(target, ""));
    EXPECT_EQ(read_text(target), "");
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"config.json"});
}

// The expected mode is 0666 without the mask's bits: 022 gives 0644, 077 gives 0600 and 027 gives
// 0640. A temporary file's own private mode must therefore not survive into a new target.
TEST_F(FilesTest, NewFileGetsTheModeThatCreatingItWouldGive) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
        ScopedUmask umask(mask);
        fs::path target = dir() / ("new-" + std::to_string(mask));
        ASSERT_TRUE(write_file_atomically(target, "x"));
        EXPECT_EQ(permissions(target), 0666 & ~mask) << std::oct << mask;
    }
}

TEST_F(FilesTest, ReplacedFileKeepsItsMode) {
    // With this mask a newly created file would get 0644, so the 0600 checked below can only come
    // from the file being replaced.
    ScopedUmask umask(022);
    fs::path target = dir() / "private";
    write_text(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomically(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(permissions(target), 0600u);
}

TEST_F(FilesTest, WritingThroughASymbolicLinkReplacesItsTarget) {
    fs::create_directory(dir() / "dotfiles");
    fs::path real = dir() / "dotfiles" / "config.json";
    write_text(real, "old");
    fs::path link = dir() / "config.json";
    // The link's text is relative and resolves against the directory holding the link, not the
    // current directory. A writer that resolves it by hand has to do the same.
    fs::create_symlink(fs::path("dotfiles") / "config.json", link);
    ASSERT_TRUE(write_file_atomically(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), "new");
    EXPECT_EQ(names_in(dir() / "dotfiles"), std::set<std::string>{"config.json"});
}

TEST_F(FilesTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
    fs::path target = dir() / "config.json";
    // A non-empty directory stands at the target, so a file can't be renamed over it. The failure
    // thus comes after the new content could be written, when there is a temporary file to clean
    // up.
    fs::create_directories(target / "inside");
    auto written = write_file_atomically(target, "content");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().source(), ErrorSource::os);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"config.json"});
}

TEST_F(FilesTest, FailedWriteLeavesTheOldFileIntact) {
    fs::path target = dir() / "config.json";
    write_text(target, "the old content");
    std::optional<Status> written;
    {
        // The 10000 bytes run into the limit after 4096, so the write fails with part of the
        // content already on disk. The inner scope lifts the limit before the results are checked,
        // and the status is declared outside it to outlive it.
        ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        written = write_file_atomically(target, std::string(10000, 'n'));
    }
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().source(), ErrorSource::os);
    EXPECT_EQ(written->error().code(), EFBIG);
    EXPECT_EQ(read_text(target), "the old content");
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"config.json"});
}

TEST_F(FilesTest, MissingDirectoryIsAnError) {
    auto written = write_file_atomically(dir() / "absent" / "config.json", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), ENOENT);
}

TEST_F(FilesTest, ReadingReportsTheSystemError) {
    auto missing = read_file(dir() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    // On Linux a directory can be opened for reading, so a successful open alone doesn't make the
    // path readable as a file; the caller must still get EISDIR.
    auto directory = read_file(dir());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().code(), EISDIR);
}

// ---- replacing an executable ------------------------------------------------

TEST_F(FilesTest, WriteLikeGivesTheModelsPermissionsWhateverTheMask) {
    // This mask would cut a creation mode of 0755 down to 0700, so the model's bits have to be
    // applied regardless of the mask.
    ScopedUmask umask(077);
    fs::path model = dir() / "program";
    write_text(model, "old program");
    ASSERT_EQ(::chmod(model.c_str(), 0755), 0);
    fs::path fresh = dir() / "program.new";
    // The literal is split after \x7f because a hex escape takes in all hex digits that follow,
    // and E is one. The explicit length keeps the zero byte in the content.
    ASSERT_TRUE(write_file_like(fresh,
                                std::string("\x7f"
                                            "ELF\0rest",
                                            8),
                                model));
    EXPECT_EQ(read_text(fresh), std::string("\x7f"
                                            "ELF\0rest",
                                            8));
    EXPECT_EQ(permissions(fresh), 0755u);

    // An existing file is emptied first and gets the model's bits too.
    write_text(fresh, std::string(5000, 'x'));
    ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_like(fresh, "short", model));
    EXPECT_EQ(read_text(fresh), "short");
    EXPECT_EQ(permissions(fresh), 0755u);
}

// Here a link at the destination is itself replaced, while write_file_atomically keeps the link
// and replaces the file it points to. Callers depend on this difference, so the two must not be
// merged without keeping it.
TEST_F(FilesTest, WriteLikeReplacesALinkAtThePathInsteadOfWritingThroughIt) {
    fs::path model = dir() / "program";
    write_text(model, "old program");
    ASSERT_EQ(::chmod(model.c_str(), 0755), 0);
    fs::path victim = dir() / "victim";
    write_text(victim, "precious");
    fs::create_symlink(victim, dir() / "program.new");

    ASSERT_TRUE(write_file_like(dir() / "program.new", "new program", model));

    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir() / "program.new"));
    EXPECT_EQ(read_text(dir() / "program.new"), "new program");
    EXPECT_EQ(permissions(dir() / "program.new"), 0755u);
}

// Unlike the failed atomic write above, there is no earlier file at the path to preserve: the path
// itself must be gone, leaving just the model.
TEST_F(FilesTest, WriteLikeThatFailsHalfWayLeavesNoPartialFile) {
    fs::path model = dir() / "program";
    write_text(model, "old program");
    std::optional<Status> written;
    {
        ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        written = write_file_like(dir() / "program.new", std::string(10000, 'n'), model);
    }
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().code(), EFBIG);
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"program"});
}

TEST_F(FilesTest, WriteLikeFailsWithoutAModelAndCreatesNothing) {
    auto written = write_file_like(dir() / "program.new", "x", dir() / "absent");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), ENOENT);
    EXPECT_EQ(names_in(dir()), std::set<std::string>{});
}

// A copy of a real program, running until the object goes away.
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& path) : path_(path) {
        fs::copy_file("/bin/sleep", path);
        pid_ = ::fork();
        // The child must leave through _exit if the program can't be loaded; returning would let a
        // second copy of the test program carry on with the tests.
        if (pid_ == 0) {
            ::execl(path.c_str(), "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // Whether the program has been loaded, so that its file counts as busy.
    bool started() const {
        // Until exec has happened, the child's /proc entry still names the test program, so the
        // comparison tells the two states apart. It polls up to 500 times with 10 ms pauses, about
        // five seconds. A failed read gives an empty path and counts as not yet. The kernel
        // reports a resolved absolute path, so path_ must be spelled that way.
        std::error_code ec;
        for (int i = 0; i < 500; ++i) {
            if (fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "exe", ec) == path_) return true;
            ::usleep(10000);
        }
        return false;
    }

private:
    fs::path path_;
    pid_t pid_;
};

TEST_F(FilesTest, AtomicCopyReplacesARunningProgramAndKeepsTheSourcesMode) {
    fs::path program = dir() / "program";
    RunningProgram running(program);
    ASSERT_TRUE(running.started());
    fs::path backup = dir() / "program.backup";
    write_text(backup, "#!/bin/sh\necho restored\n");
    ASSERT_EQ(::chmod(backup.c_str(), 0750), 0);

    // Writing into the running program's file is refused by the system.
    std::error_code ec;
    fs::copy_file(backup, program, fs::copy_options::overwrite_existing, ec);
    ASSERT_EQ(ec.value(), ETXTBSY);

    // Succeeds where the plain overwrite just failed, so the name must get a new file instead of
    // new bytes in the old one. The running process keeps the old file until it ends.
    ASSERT_TRUE(copy_file_atomically(backup, program));
    EXPECT_EQ(read_text(program), "#!/bin/sh\necho restored\n");
    EXPECT_EQ(permissions(program), 0750u);
    EXPECT_EQ(read_text(backup), "#!/bin/sh\necho restored\n");
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"program", "program.backup"}));
}

TEST_F(FilesTest, AtomicCopyToAMissingTargetAndItsFailures) {
    fs::path source = dir() / "source";
    write_text(source, "bytes");
    ASSERT_EQ(::chmod(source.c_str(), 0700), 0);
    ASSERT_TRUE(copy_file_atomically(source, dir() / "copy"));
    EXPECT_EQ(read_text(dir() / "copy"), "bytes");
    EXPECT_EQ(permissions(dir() / "copy"), 0700u);

    // The missing source must fail without touching the copy made above, which is why "copy" is
    // still among the names at the end.
    auto missing = copy_file_atomically(dir() / "absent", dir() / "copy");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    fs::create_directories(dir() / "occupied" / "inside");
    auto onto_directory = copy_file_atomically(source, dir() / "occupied");
    ASSERT_FALSE(onto_directory);
    EXPECT_EQ(onto_directory.error().source(), ErrorSource::os);
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"source", "copy", "occupied"}));
}

// Programs are far larger than the files read whole; the copy must not be
// bound by that limit, and must carry every byte across its pieces.
TEST_F(FilesTest, AtomicCopyOfAFileLargerThanAnyReadWhole) {
    // The 7 extra bytes leave an uneven last piece for any buffer of a round size.
    std::string content(max_whole_file_size + 3 * 1024 * 1024 + 7, '\0');
    // The values repeat every 251 bytes (0, 131, 11, ...). As 251 is prime, pieces of a
    // power-of-two size start at shifting points of the pattern: one of 65536 bytes moves it on by
    // 25. A piece dropped, repeated or out of place therefore changes the content, which a
    // constant fill would hide.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
    write_text(dir() / "large", content);
    ASSERT_TRUE(copy_file_atomically(dir() / "large", dir() / "copy"));
    std::ifstream copy(dir() / "copy", std::ios::binary);
    // The parentheses around the first iterator stop the line from being parsed as a function
    // declaration.
    const std::string copied((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    EXPECT_EQ(copied.size(), content.size());
    // Compared as a plain condition, so that a mismatch doesn't print megabytes of binary content.
    EXPECT_TRUE(copied == content) << "the copy differs from its source";
}

TEST_F(FilesTest, RenameReplacesAFileButNotADirectory) {
    write_text(dir() / "new", "new");
    write_text(dir() / "target", "old");
    ASSERT_TRUE(rename_replacing(dir() / "new", dir() / "target"));
    EXPECT_EQ(read_text(dir() / "target"), "new");
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"target"});

    // The refused rename must leave its source in place: "target" still has to hold "new"
    // afterwards.
    fs::create_directories(dir() / "taken" / "inside");
    auto refused = rename_replacing(dir() / "target", dir() / "taken");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), EISDIR);
    EXPECT_EQ(read_text(dir() / "target"), "new");
}

TEST_F(FilesTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    // A reader that waits on a FIFO or reads a device without end would hang
    // here instead of failing: the alarm ends that.
    ::alarm(30);
    // Nothing ever opens the FIFO for writing, so an ordinary blocking open for reading would wait
    // on it. The link to it checks that the kind of the file reached is judged, not that of the
    // link.
    ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir() / "zero");
    fs::create_symlink(dir() / "fifo", dir() / "link-to-fifo");
    // The two sizes pin the limit from both sides: exactly max_whole_file_size bytes are read, one
    // more is refused.
    write_text(dir() / "largest", std::string(max_whole_file_size, 'x'));
    write_text(dir() / "too-large", std::string(max_whole_file_size + 1, 'x'));

    for (const char* refused : {"fifo", "zero", "link-to-fifo", "too-large"}) {
        auto content = read_file(dir() / refused);
        ASSERT_FALSE(content) << refused;
        // The message must name the path as the caller gave it, so for the link it names the link.
        EXPECT_NE(content.error().text().find((dir() / refused).string()), std::string::npos) << refused;
    }
    auto largest = read_file(dir() / "largest");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), max_whole_file_size);
    // Files that report no size up front are still read whole.
    auto status = read_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Umask:"), std::string::npos);
    ::alarm(0);
}

// ---- private temporary directories -----------------------------------------

TEST_F(FilesTest, PrivateTempDirIsMadeInTmpdirAndRemovedWithItsContent) {
    ScopedVariable tmpdir("TMPDIR");
    // The fixture's scratch directory already exists at this point. Pointing TMPDIR at it puts the
    // new directory where its parent is known and where the fixture cleans up if removal fails.
    tmpdir.set(dir().string());
    fs::path made;
    {
        auto temp = PrivateTempDir::create();
        ASSERT_TRUE(temp) << temp.error().text();
        made = temp->path();
        EXPECT_EQ(made.parent_path(), dir());
        EXPECT_EQ(made.filename().string().rfind("wrenlift-", 0), 0u) << made;
        EXPECT_EQ(permissions(made), 0700u);
        fs::create_directories(made / "a" / "b");
        write_text(made / "a" / "b" / "f", "x");
        // Points back at the directory that contains the temporary one. A removal that followed
        // links would empty the fixture's scratch directory.
        fs::create_symlink(dir(), made / "link-out");
    }
    EXPECT_FALSE(fs::exists(made));
    // The link was removed, not followed.
    EXPECT_TRUE(fs::is_directory(dir()));
}

TEST_F(FilesTest, PrivateTempDirsAreDistinctAndMovingHandsOverOwnership) {
    ScopedVariable tmpdir("TMPDIR");
    tmpdir.set(dir().string());
    auto first = PrivateTempDir::create();
    auto second = PrivateTempDir::create();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first->path(), second->path());

    fs::path first_path = first->path();
    fs::path second_path = second->path();
    {
        PrivateTempDir moved(std::move(*first));
        EXPECT_EQ(moved.path(), first_path);
        // A moved-from object has an empty path, which marks it as owning nothing. Were the path
        // kept, two objects would claim the same directory and the first destroyed would remove it
        // under the other.
        EXPECT_TRUE(first->path().empty());
        moved = std::move(*second);  // the one it held goes away
        EXPECT_FALSE(fs::exists(first_path));
        EXPECT_TRUE(fs::exists(second_path));
    }
    EXPECT_FALSE(fs::exists(second_path));
}

// A TMPDIR that doesn't exist is reported as an error; it is neither created nor replaced by a
// fallback such as /tmp.
TEST_F(FilesTest, PrivateTempDirFailsWhenTmpdirIsMissing) {
    ScopedVariable tmpdir("TMPDIR");
    tmpdir.set((dir() / "absent").string());
    auto temp = PrivateTempDir::create();
    ASSERT_FALSE(temp);
    EXPECT_EQ(temp.error().code(), ENOENT);
}

// ---- paths -------------------------------------------------------------------

TEST(Paths, TempDirIsTmpdirWhenSetAndNotEmpty) {
    ScopedVariable tmpdir("TMPDIR");
    // The directory need not exist, as temp_dir() just names a path. An empty value counts as
    // unset, because an empty path would make temporary names relative to the current directory.
    tmpdir.set("/var/scratch");
    EXPECT_EQ(temp_dir(), fs::path("/var/scratch"));
    tmpdir.set("");
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
    tmpdir.unset();
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

TEST(Paths, HomeIsHomeWhenSetElseThePasswordDatabase) {
    ScopedVariable home("HOME");
    home.set("/somewhere/else");
    EXPECT_EQ(home_dir(), fs::path("/somewhere/else"));

    struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // Set but empty and not set at all must both fall back to the password entry of the real user
    // ID.
    for (bool set_empty : {true, false}) {
        if (set_empty)
            home.set("");
        else
            home.unset();
        EXPECT_EQ(home_dir(), fs::path(entry->pw_dir));
    }
}

TEST(Paths, CurrentDirectoryAndExecutable) {
    auto exe = current_exe();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    // Ties the test to the name of its executable: renaming the build target means changing this
    // string.
    EXPECT_EQ(exe->filename(), "files_test");

    auto scratch = PrivateTempDir::create();
    ASSERT_TRUE(scratch);
    fs::path before = fs::current_path();
    fs::current_path(scratch->path());
    auto cwd = current_dir();
    // The old directory is restored before anything is asserted, so a failure can't leave the
    // process inside a scratch directory that is about to be removed.
    fs::current_path(before);
    ASSERT_TRUE(cwd);
    // Both sides are made canonical because the temporary path may run through symbolic links,
    // which the system resolves when it reports the current directory.
    EXPECT_EQ(fs::canonical(*cwd), fs::canonical(scratch->path()));
}


// The source has 0700 and the call asks for 0755, so the result shows that the explicit mode wins
// over the source's. The link at the destination is replaced, and the file behind it keeps its
// content.
TEST_F(FilesTest, AtomicCopyWithAModeGivesExactlyThatMode) {
    fs::path source = dir() / "source";
    write_text(source, "program bytes");
    ASSERT_EQ(::chmod(source.c_str(), 0700), 0);
    fs::path victim = dir() / "victim";
    write_text(victim, "precious");
    fs::create_symlink(victim, dir() / "copy");

    ASSERT_TRUE(copy_file_atomically(source, dir() / "copy", 0755));

    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir() / "copy"));
    EXPECT_EQ(read_text(dir() / "copy"), "program bytes");
    EXPECT_EQ(permissions(dir() / "copy"), 0755u);
}

TEST_F(FilesTest, ALinkReplacesWhateverIsAtItsPathWithoutWritingThroughIt) {
    fs::path victim = dir() / "victim";
    write_text(victim, "precious");
    const std::vector<std::string> before{"nothing", "a link elsewhere", "a file"};
    for (const auto& what : before) {
        fs::path link = dir() / "link";
        // Clears the link left by the previous round. It removes the link itself, not its target,
        // and does nothing when the path is absent, as in the first round; "nothing" then matches
        // neither condition below and leaves the path free.
        fs::remove(link);
        if (what == "a link elsewhere") fs::create_symlink(victim, link);
        if (what == "a file") write_text(link, "old");

        // No file called "program" exists here, so the link made is a dangling one. The checks
        // must therefore look at the link itself; fs::exists would follow it and answer false.
        ASSERT_TRUE(replace_with_symbolic_link(link, dir() / "program")) << what;

        EXPECT_TRUE(fs::is_symlink(link)) << what;
        EXPECT_EQ(fs::read_symlink(link), dir() / "program") << what;
        EXPECT_EQ(read_text(victim), "precious") << what;
        EXPECT_EQ(names_in(dir()), (std::set<std::string>{"link", "victim"})) << what;
    }
}

// The missing parent folder must not be created on the way, so the scratch directory has to stay
// entirely empty.
TEST_F(FilesTest, ALinkIntoAMissingFolderFailsAndLeavesNothing) {
    EXPECT_FALSE(replace_with_symbolic_link(dir() / "missing" / "link", dir() / "program"));
    EXPECT_TRUE(names_in(dir()).empty());
}

}  // namespace
}  // namespace wrenlift::platform
