#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/line_splitter.hpp"
#include "base/tail_buffer.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "temp_dir.hpp"

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;

// A child is run through `sh -c SCRIPT sh ARGS...`, so that ARGS arrive as
// "$1", "$2", ... without any quoting in the script.
Command sh(std::string script, std::vector<std::string> args = {}) {
    // After `-c SCRIPT` the shell takes the next word as "$0"; the second "sh" fills that place,
    // so the first of args becomes "$1".
    Command command{"sh", {"-c", std::move(script), "sh"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empty content still creates the file, which the tests with a "go" file use as a signal to a
// running child.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class TempDir : public testing_support::TempDir {
public:
    TempDir() : testing_support::TempDir("wrenlift-process") {}
};

// A broken implementation tends to deadlock on a full pipe rather than fail;
// the alarm turns that hang into a failed test.
class Watchdog {
public:
    // SIGALRM ends the whole test program by default, not just one test. A process has a single
    // alarm, so a second Watchdog alive at the same time would replace the first one's time.
    explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { ::alarm(0); }
};

// For the lifetime of the object, this process's standard input is a pipe that
// holds `input` and then ends, and its standard output and error go to files,
// so that what a child inherits can be seen.
class RedirectedStdStreams {
public:
    explicit RedirectedStdStreams(const fs::path& dir, std::string_view input)
        : out_path_(dir / "stdout"), err_path_(dir / "stderr") {
        // Text still buffered by the test framework has to go to the real output now; after the
        // swap it would end up in the files and be taken for the child's.
        std::fflush(stdout);
        std::fflush(stderr);
        // Copies are made at 3 or above, so they cannot land on a standard number that is about to
        // be replaced, and they close on exec, so no child gets them.
        for (int fd = 0; fd <= 2; ++fd) saved_[fd] = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        int fds[2];
        if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed: " << errno;
        UniqueFd read_end(fds[0]), write_end(fds[1]);
        // Nothing reads yet, so input has to fit into the pipe's buffer or this write would block
        // for good. The tests pass a few bytes.
        if (::write(write_end.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            ADD_FAILURE() << "could not fill the input pipe";
        // A reader gets end of file only when no write end is left open; otherwise `cat` in a
        // child would wait after the last byte.
        write_end.reset();
        ::dup2(read_end.get(), STDIN_FILENO);
        // Close-on-exec applies to this descriptor alone. The copy that dup2 puts on the standard
        // number does not carry the flag, so the child inherits just that one.
        UniqueFd out(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        UniqueFd err(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(err.get(), STDERR_FILENO);
    }
    RedirectedStdStreams(const RedirectedStdStreams&) = delete;
    RedirectedStdStreams& operator=(const RedirectedStdStreams&) = delete;
    ~RedirectedStdStreams() { restore(); }

    // Tests call this before their assertions and the destructor calls it again; an invalid first
    // copy marks the second call, which then does nothing.
    void restore() {
        if (!saved_[0].valid()) return;
        // Anything this process printed during the redirection is still meant for the files, so it
        // is flushed before the descriptors change back.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd = 0; fd <= 2; ++fd) {
            ::dup2(saved_[fd].get(), fd);
            saved_[fd].reset();
        }
    }

    // Reads from disk on each call, so it also works after restore(), as long as the directory
    // exists.
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    fs::path out_path_;
    fs::path err_path_;
    UniqueFd saved_[3];
};

// The listing includes the descriptor that the iterator itself holds. It takes the lowest free
// number, so two listings agree when nothing else was opened or closed between them.
std::vector<std::string> open_fds() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) names.push_back(entry.path().string());
    return names;
}

// A pattern of every byte value, NUL included, that does not repeat at any
// power of two, so that a lost or duplicated block would show.
std::string binary_pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The term i / 251 shifts the sequence: with i * 7 alone the bytes would repeat every 256, but
    // here byte 0 is 0 and byte 256 is (1792 + 1) % 256 = 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

// The same bytes as `seq from to`, both ends included, for comparison with what a script wrote.
std::string numbers(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += std::to_string(i) + "\n";
    return text;
}

TEST(ProcessExitStatus, CodeOrSignalAlike) {
    struct Case {
        const char* script;
        int code;
    };
    // An end by signal is reported as 128 plus the signal number, as shells do: 143 for TERM and
    // 137 for KILL. 255 is the largest code a child can exit with.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto plain = run(sh(c.script));
        // Only a child that could not be started makes the result an error; a non-zero exit is a
        // normal result, so this must hold for every case.
        ASSERT_TRUE(plain) << plain.error().diagnostic();
        EXPECT_EQ(plain->code, c.code);
        EXPECT_EQ(plain->success(), c.code == 0);

        auto captured = run_captured(sh(c.script));
        ASSERT_TRUE(captured) << captured.error().diagnostic();
        EXPECT_EQ(captured->status.code, c.code);

        auto streamed = run_streamed(sh(c.script), [](std::string_view) {});
        ASSERT_TRUE(streamed) << streamed.error().diagnostic();
        EXPECT_EQ(streamed->status.code, c.code);
    }
}

TEST(ProcessStart, ProgramThatCannotStartIsSystemError) {
    TempDir dir;
    const fs::path not_executable = dir.path() / "script";
    write_file(not_executable, "#!/bin/sh\nexit 0\n");
    ::chmod(not_executable.c_str(), 0644);

    struct Case {
        std::string program;
        int code;
    };
    // A bare name is looked up in PATH, a name with a slash is used as it is, and the last file
    // exists but has no execute bit.
    const Case cases[] = {
        {"wrenlift-test-no-such-program", ENOENT},
        {(dir.path() / "missing").string(), ENOENT},
        {not_executable.string(), EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Command command{c.program, {"arg"}};

        auto plain = run(command);
        ASSERT_FALSE(plain);
        // The errno of the failed start comes back as an error, so it cannot be mistaken for a
        // program that ran and exited with a code such as 127.
        EXPECT_EQ(plain.error().source(), ErrorSource::os);
        EXPECT_EQ(plain.error().code(), c.code);

        auto captured = run_captured(command);
        ASSERT_FALSE(captured);
        EXPECT_EQ(captured.error().source(), ErrorSource::os);
        EXPECT_EQ(captured.error().code(), c.code);

        bool called = false;
        auto streamed = run_streamed(command, [&](std::string_view) { called = true; });
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().code(), c.code);
        EXPECT_FALSE(called);

        // Not waiting for the child does not excuse a lost start: the failure has to be known by
        // the time the call returns.
        auto detached = spawn_detached(command);
        ASSERT_FALSE(detached);
        EXPECT_EQ(detached.error().source(), ErrorSource::os);
        EXPECT_EQ(detached.error().code(), c.code);
    }
}

TEST(ProcessCapture, WorksWhenThisProcessHasItsStandardStreamsClosed) {
    std::fflush(stdout);
    std::fflush(stderr);
    UniqueFd saved[3];
    for (int fd = 0; fd <= 2; ++fd) {
        // From here to the dup2 loop nothing may print or assert, since there is no output to
        // print to.
        saved[fd] = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        ::close(fd);
    }
    // The new pipes now take descriptors 0 to 3, among them the very numbers
    // they must become in the child.
    auto captured = run_captured(sh("echo out; echo err >&2"));
    for (int fd = 0; fd <= 2; ++fd) ::dup2(saved[fd].get(), fd);
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    EXPECT_EQ(captured->out, "out\n");
    EXPECT_EQ(captured->err, "err\n");
    EXPECT_EQ(captured->status.code, 0);
}

TEST(ProcessArguments, ReachChildUnchangedWithProgramFirst) {
    // $$ is the shell itself; `; true` keeps it alive while tr reads its
    // command line.
    const std::string script = R"(tr '\0' '|' < /proc/$$/cmdline; true)";
    // The kernel ends each argument in cmdline with a NUL, which tr turns into a bar. The empty
    // argument therefore shows as two bars in a row, and the last argument is followed by one.
    auto captured = run_captured(sh(script, {"two words", "", "$HOME", "a;b|c", "'\"", "caf\xC3\xA9"}));
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    EXPECT_EQ(captured->out, "sh|-c|" + script + "|sh|two words||$HOME|a;b|c|'\"|caf\xC3\xA9|");
    EXPECT_EQ(captured->err, "");
}

// The child would read each word only up to the NUL: a shorter value than
// the one given must never be what it runs with.
TEST(ProcessArguments, ValueWithANulByteIsRefusedAndNothingStarts) {
    TempDir dir;
    const fs::path marker = dir.path() / "started";
    // The length is given because a string built from the literal alone would stop at the NUL: 4 +
    // 1 + 4 = 9 bytes.
    const std::string nul("with\0rest", 9);
    const std::string touch = "touch '" + marker.string() + "'";
    // One command for each place a NUL can hide: an argument, an environment entry and the program
    // name.
    std::vector<Command> commands = {sh(touch, {nul}), sh(touch), sh(touch)};
    commands[1].env.push_back("WRENLIFT_PROCESS_TEST=" + nul);
    commands[2].program = std::string("sh\0 -c reboot", 13);
    for (const auto& command : commands) {
        auto ran = run(command);
        ASSERT_FALSE(ran);
        // The same text is expected for all three commands, so for the last one the program is
        // named only up to its NUL.
        EXPECT_EQ(ran.error().text(), "A value holding a NUL byte cannot be passed to sh");
        EXPECT_FALSE(run_captured(command));
        EXPECT_FALSE(run_streamed(command, [](std::string_view) {}));
    }
    // The scripts would create this file, so its absence shows that no shell ran, whichever way
    // the command was started.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessWorkingDirectory, IsTheCommandsWhenGiven) {
    TempDir dir;
    Command command = sh("pwd");
    command.working_dir = dir.path().string();

    auto captured = run_captured(command);

    ASSERT_TRUE(captured) << captured.error().diagnostic();
    EXPECT_EQ(captured->out, dir.path().string() + "\n");
    // A directory that cannot be entered fails the call; the command must not run in the parent's
    // directory instead.
    command.working_dir = (dir.path() / "missing").string();
    EXPECT_FALSE(run_captured(command));
}

TEST(ProcessEnvironment, IsInherited) {
    ::setenv("WRENLIFT_PROCESS_TEST", "value with spaces", 1);
    // The variable is removed again before the assertions, so a failure here does not leave it set
    // for later tests.
    auto captured = run_captured(sh(R"(printf '%s' "$WRENLIFT_PROCESS_TEST")"));
    ::unsetenv("WRENLIFT_PROCESS_TEST");
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    EXPECT_EQ(captured->out, "value with spaces");
}

TEST(ProcessEnvironment, CommandEntriesAddToAndReplaceTheInheritedOnes) {
    ::setenv("WRENLIFT_PROCESS_KEPT", "kept", 1);
    ::setenv("WRENLIFT_PROCESS_REPLACED", "old", 1);
    Command command = sh(
        R"(printf '%s|%s|%s|' "$WRENLIFT_PROCESS_KEPT" "$WRENLIFT_PROCESS_REPLACED" "$WRENLIFT_PROCESS_ADDED"; env | grep -c '^WRENLIFT_PROCESS_REPLACED=')");
    // The name ends at the first equals sign, so the value here is "new=value". The script's grep
    // counts the entries of that name: 1 shows that the old one was replaced and not merely
    // followed by a second.
    command.env = {"WRENLIFT_PROCESS_REPLACED=new=value", "WRENLIFT_PROCESS_ADDED=with spaces"};
    auto captured = run_captured(command);
    ::unsetenv("WRENLIFT_PROCESS_KEPT");
    ::unsetenv("WRENLIFT_PROCESS_REPLACED");
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    EXPECT_EQ(captured->out, "kept|new=value|with spaces|1\n");
    // The additions are for the child alone; the environment of this process stays as it was.
    EXPECT_EQ(std::getenv("WRENLIFT_PROCESS_ADDED"), nullptr);
}

TEST(ProcessCapture, ExactBytesOfEachStreamIncludingBinary) {
    auto captured = run_captured(sh(R"(printf 'out\000\377\001end'; printf 'err\000\200\n' >&2; exit 5)"));
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    // The literal is split because "\x01end" would take the e as another hex digit. The length of
    // 9 counts 3 + 1 + 1 + 1 + 3 bytes and keeps the NUL from ending the string.
    EXPECT_EQ(captured->out, std::string("out\0\xff\x01"
                                         "end",
                                         9));
    EXPECT_EQ(captured->err, std::string("err\0\x80\n", 6));
    EXPECT_EQ(captured->status.code, 5);
}

// An answer without end: its start is read, then the child meets a closed
// pipe and ends, while its errors are kept to their end.
TEST(ProcessBoundedOutput, ReadsTheStartOfEndlessOutputAndTheEndOfErrors) {
    Command command = sh("for i in 1 2 3 4 5 6; do echo \"error $i\" >&2; done; yes");
    command.err = Stream::pipe;
    auto captured = run_with_bounded_output(command, 1000);
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    EXPECT_EQ(captured->out.size(), 1000u);
    EXPECT_EQ(captured->out.substr(0, 4), "y\ny\n");
    EXPECT_TRUE(captured->out_cut_short);
    // `yes` ends by the closed pipe, its shell with it.
    EXPECT_NE(captured->status.code, 0);
    EXPECT_EQ(captured->err, "error 1\nerror 2\nerror 3\nerror 4\nerror 5\nerror 6\n");

    auto short_answer = run_with_bounded_output(sh("echo x86_64"), 1000);
    ASSERT_TRUE(short_answer) << short_answer.error().diagnostic();
    EXPECT_EQ(short_answer->out, "x86_64\n");
    EXPECT_FALSE(short_answer->out_cut_short);
    EXPECT_EQ(short_answer->status.code, 0);
}

TEST(ProcessCapture, InputIsNullWhateverTheCommandAsks) {
    TempDir dir;
    RedirectedStdStreams std_streams(dir.path(), "from the parent\n");
    Command command = sh("cat; echo end");
    // This request has to be ignored: if the child got the parent's input, cat would print "from
    // the parent" before "end".
    command.in = Stream::inherit;
    auto captured = run_captured(command);
    std_streams.restore();
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    EXPECT_EQ(captured->out, "end\n");
}

TEST(ProcessCapture, ManyMegabytesOnBothStreams) {
    Watchdog watchdog(120);
    TempDir dir;
    // The odd 123 bytes keep the size off any block boundary, so the last read is a partial one.
    const std::string pattern = binary_pattern(4 * 1024 * 1024 + 123);
    write_file(dir.path() / "data", pattern);
    // Standard error fills up while standard output is still open, and the
    // other way round: only a reader of both at once gets to the end.
    auto captured = run_captured(sh(R"(cat "$1"; cat "$1" >&2; cat "$1")", {(dir.path() / "data").string()}));
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    EXPECT_EQ(captured->status.code, 0);
    ASSERT_EQ(captured->out.size(), 2 * pattern.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data; the
    // size check before it gives a readable message.
    EXPECT_TRUE(captured->out == pattern + pattern);
    ASSERT_EQ(captured->err.size(), pattern.size());
    EXPECT_TRUE(captured->err == pattern);
}

TEST(ProcessRun, EachStreamModeAsRequested) {
    struct Case {
        const char* name;
        Stream in, out, err;
        std::string seen_out;
        std::string seen_err;
    };
    // The cat comes first, so the parent's line appears in the output exactly when the input was
    // inherited.
    const std::string script = "cat; echo out-text; echo err-text >&2";
    // Since run() hands no pipe back to its caller, Stream::pipe has to act as an empty input, and
    // as a sink for output and errors.
    const Case cases[] = {
        {"all inherited", Stream::inherit, Stream::inherit, Stream::inherit, "parent-input\nout-text\n",
         "err-text\n"},
        {"null input", Stream::null, Stream::inherit, Stream::inherit, "out-text\n", "err-text\n"},
        {"piped input reads as null", Stream::pipe, Stream::inherit, Stream::inherit, "out-text\n",
         "err-text\n"},
        {"null output", Stream::null, Stream::null, Stream::inherit, "", "err-text\n"},
        {"null errors", Stream::null, Stream::inherit, Stream::null, "out-text\n", ""},
        {"piped output and errors discarded", Stream::null, Stream::pipe, Stream::pipe, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Made anew for each case, because the child uses up the input and the files must start
        // empty.
        RedirectedStdStreams std_streams(dir.path(), "parent-input\n");
        Command command = sh(script);
        command.in = c.in;
        command.out = c.out;
        command.err = c.err;
        auto status = run(command);
        std_streams.restore();
        ASSERT_TRUE(status) << status.error().diagnostic();
        // A write to a pipe nobody reads would kill the child with SIGPIPE.
        EXPECT_EQ(status->code, 0);
        EXPECT_EQ(std_streams.out(), c.seen_out);
        EXPECT_EQ(std_streams.err(), c.seen_err);
    }
}

TEST(ProcessRun, PipedOutputIsDiscardedNotLeftUnread) {
    Watchdog watchdog(60);
    // More than a pipe holds: a pipe that nobody reads would block the child,
    // and one closed early would kill it with SIGPIPE.
    Command command = sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2");
    command.out = Stream::pipe;
    command.err = Stream::pipe;
    auto status = run(command);
    ASSERT_TRUE(status) << status.error().diagnostic();
    // The code is that of the second head, the one that fills standard error.
    EXPECT_EQ(status->code, 0);
}

TEST(ProcessDetached, StartsWithInheritedStreamsAndIsNotWaitedFor) {
    TempDir dir;
    RedirectedStdStreams std_streams(dir.path(), "");
    auto started = spawn_detached(sh("echo detached-out; echo detached-err >&2; exit 7"));
    std_streams.restore();
    ASSERT_TRUE(started) << started.error().diagnostic();
    // Still our child to reap: nothing waited for it.
    int status = 0;
    pid_t pid = -1;
    // A signal can interrupt the wait, hence the retry. The wait also makes sure that the child
    // has finished writing before its files are read. It takes any child, so it relies on earlier
    // tests having left none.
    do {
        pid = ::waitpid(-1, &status, 0);
    } while (pid < 0 && errno == EINTR);
    ASSERT_GT(pid, 0) << "no child left to wait for: " << errno;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(std_streams.out(), "detached-out\n");
    EXPECT_EQ(std_streams.err(), "detached-err\n");
}

TEST(LineSplitter, SameLinesWhereverTheBytesAreCut) {
    // A carriage return is dropped only right before a line feed. The one before "delta" and the
    // one at the very end therefore stay part of the last line, which finish() delivers because no
    // break follows it.
    const std::string input = "alpha\r\nbeta\n\ngamma\r\n\rdelta\r";
    const std::vector<std::string> expected = {"alpha", "beta", "", "gamma", "\rdelta\r"};
    // Feeds the input in pieces that end at the given offsets, which must ascend, then the
    // remainder.
    auto split = [&](const std::vector<std::size_t>& cuts) {
        LineSplitter splitter;
        std::vector<std::string> lines;
        auto collect = [&](std::string_view line) { lines.emplace_back(line); };
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            splitter.feed(std::string_view(input).substr(from, cut - from), collect);
            from = cut;
        }
        splitter.feed(std::string_view(input).substr(from), collect);
        splitter.finish(collect);
        return lines;
    };
    EXPECT_EQ(split({}), expected);
    // The cuts at 0 and at the full size feed an empty piece, which must change nothing.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) EXPECT_EQ(split({cut}), expected) << "cut " << cut;
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < input.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(split(every_byte), expected);
}

TEST(LineSplitter, LongLinesGoOutInPiecesWhereverTheBytesAreCut) {
    // A limit of 8 bytes; "\xC3\xA9" and "\xE2\x82\xAC" are two- and
    // three-byte characters, never cut in two.
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    // With "1234567" a two-byte character would make 9 bytes, so it moves whole to the next piece.
    // A carriage return after 8 bytes is held back: it vanishes if a line feed follows and goes
    // out alone if the input ends. Stray continuation bytes have no character start to go back to,
    // so they are cut at 8.
    const Case cases[] = {
        {"12345678\n", {"12345678"}},
        {"123456789\n", {"12345678", "9"}},
        {"1234567812345678\n", {"12345678", "12345678"}},
        {"12345678\r\n", {"12345678"}},
        {"123456789\r\nnext", {"12345678", "9", "next"}},
        {"1234567\xC3\xA9\n", {"1234567", "\xC3\xA9"}},
        {"123456\xE2\x82\xAC\n", {"123456", "\xE2\x82\xAC"}},
        {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\n", {"\x80\x80\x80\x80\x80\x80\x80\x80", "\x80"}},
        {"abcdefghijklmnopqrstuvwxyz", {"abcdefgh", "ijklmnop", "qrstuvwx", "yz"}},
        {"12345678\r", {"12345678", "\r"}},
    };
    for (const auto& c : cases) {
        auto split = [&](std::size_t cut) {
            LineSplitter splitter(8);
            std::vector<std::string> lines;
            auto collect = [&](std::string_view line) {
                EXPECT_LE(line.size(), 8u);
                lines.emplace_back(line);
            };
            splitter.feed(std::string_view(c.input).substr(0, cut), collect);
            splitter.feed(std::string_view(c.input).substr(cut), collect);
            splitter.finish(collect);
            return lines;
        };
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut)
            EXPECT_EQ(split(cut), c.lines) << testing::PrintToString(c.input) << " cut at " << cut;
    }
}

TEST(TailBuffer, KeepsTheLastWholeLinesAndCountsTheRest) {
    struct Case {
        std::vector<std::string> pieces;
        std::string text;
        std::uint64_t left_out;
    };
    // With a limit of 10, the 14 bytes of "one\ntwo\nthree\n" keep their last 10, which start just
    // after a break, and 4 are left out. In the case with the long run of b, the last 10 bytes
    // start inside that run, so the rest of that line goes as well: 46 are left out and only "cc"
    // stays.
    const Case cases[] = {
        {{}, "", 0},
        {{"short\n"}, "short\n", 0},
        {{"exactly10\n"}, "exactly10\n", 0},
        // Cut right after a line break: the line before it is whole.
        {{"one\ntwo\nthree\n"}, "two\nthree\n", 4},
        {{"one\n", "two\n", "three\n"}, "two\nthree\n", 4},
        {{"o", "n", "e", "\n", "t", "w", "o", "\n", "th", "ree\n"}, "two\nthree\n", 4},
        // Cut inside a line: that line goes too.
        {{"aaaa\nbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\ncc"}, "cc", 46},
        {{"aaaa\nbbbbbbbbbb", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n", "c", "c"}, "cc", 46},
        // Nothing to start after: the end of the one line is all there is.
        {{"no breaks at all in this text"}, " this text", 19},
        {{"first\n", "a line far longer than the limit\n"}, "the limit\n", 29},
    };
    for (const auto& c : cases) {
        TailBuffer buffer(10);
        for (const auto& piece : c.pieces) buffer.append(piece);
        // finish() is called on an rvalue, so the buffer is given up here and each case needs a
        // new one.
        Tail tail = std::move(buffer).finish();
        EXPECT_EQ(tail.text, c.text) << testing::PrintToString(c.pieces);
        EXPECT_EQ(tail.left_out, c.left_out) << testing::PrintToString(c.pieces);
    }
}

TEST(ProcessStreamed, LinesInOrderWithoutBreaks) {
    struct Case {
        std::string output;
        std::vector<std::string> lines;
    };
    // A lone break is one empty line, while no output at all is no line. Bytes that are not valid
    // UTF-8 come through unchanged.
    const Case cases[] = {
        {"one\ntwo\n", {"one", "two"}},
        {"crlf\r\nends\r\n", {"crlf", "ends"}},
        {"mixed\r\nplain\nno break at the end", {"mixed", "plain", "no break at the end"}},
        {"first\n\n\nlast\n", {"first", "", "", "last"}},
        {"\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"", {}},
        {"in\rside\n", {"in\rside"}},
        {"caf\xC3\xA9 \xF0\x9F\x9A\x80\n\xff\xfe\n", {"caf\xC3\xA9 \xF0\x9F\x9A\x80", "\xff\xfe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> lines;
        // The text goes in as an argument to '%s', so printf leaves any percent sign or backslash
        // in it alone. Standard error comes back as raw text, not split into lines.
        auto streamed = run_streamed(sh(R"(printf '%s' "$1"; printf 'e1\ne2' >&2; exit 4)", {c.output}),
                                     [&](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(streamed) << streamed.error().diagnostic();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(streamed->err, "e1\ne2");
        EXPECT_EQ(streamed->status.code, 4);
    }
}

TEST(ProcessStreamed, InputIsInherited) {
    TempDir dir;
    // Unlike run_captured, the streamed form must leave the terminal or pipe of the caller to the
    // child, so that it can ask questions.
    RedirectedStdStreams std_streams(dir.path(), "typed answer\n");
    std::vector<std::string> lines;
    auto streamed = run_streamed(sh(R"(read answer; echo "got $answer")"),
                                 [&](std::string_view line) { lines.emplace_back(line); });
    std_streams.restore();
    ASSERT_TRUE(streamed) << streamed.error().diagnostic();
    EXPECT_EQ(lines, std::vector<std::string>{"got typed answer"});
}

TEST(ProcessStreamed, LineArrivesWhileChildStillRuns) {
    TempDir dir;
    const fs::path go = dir.path() / "go";
    // The child goes on only once the callback has seen its first line; it
    // gives up after ten seconds or more, so a facility that delivers lines
    // late fails instead of hanging.
    const std::string script = R"(echo ready
i=0
while [ ! -e "$1" ]; do
    i=$((i + 1)); [ $i -gt 1000 ] && exit 9
    sleep 0.01
done
echo done)";
    std::vector<std::string> lines;
    // The callback runs while the child is waiting in its loop, and creating the file is what
    // releases it. Were lines held until the exit, the child would give up with code 9.
    auto streamed = run_streamed(sh(script, {go.string()}), [&](std::string_view line) {
        lines.emplace_back(line);
        if (line == "ready") write_file(go, "");
    });
    ASSERT_TRUE(streamed) << streamed.error().diagnostic();
    EXPECT_EQ(streamed->status.code, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"ready", "done"}));
}

TEST(ProcessStreamed, ChattyStandardErrorNeitherStallsNorLosesBytes) {
    Watchdog watchdog(120);
    // Standard error gets far more than a pipe holds both before and after the lines of standard
    // output, so reading either stream to its end first would block the child.
    const std::string script = R"(seq 1 310000 >&2
i=0
while [ $i -lt 500 ]; do echo "line $i"; i=$((i + 1)); done
seq 310001 620000 >&2
printf 'last')";
    std::vector<std::string> lines;
    auto streamed = run_streamed(sh(script), [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(streamed) << streamed.error().diagnostic();
    EXPECT_EQ(streamed->status.code, 0);
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i) expected.push_back("line " + std::to_string(i));
    // The last word has no break after it and still has to arrive as a line.
    expected.push_back("last");
    EXPECT_EQ(lines, expected);
    // Only the end is kept, from the start of a line, and what came before
    // it is counted to the byte.
    const std::string written = numbers(1, 620000);
    // Makes sure that the script wrote well beyond the limit; otherwise the checks on what was
    // left out would show little.
    ASSERT_GT(written.size(), 4 * streamed_error_limit);
    EXPECT_EQ(streamed->err_left_out + streamed->err.size(), written.size());
    EXPECT_LE(streamed->err.size(), streamed_error_limit);
    // The lines near the end are 7 bytes long, six digits and a break, so dropping a line that was
    // cut costs at most 6 bytes below the limit.
    EXPECT_GT(streamed->err.size(), streamed_error_limit - 8);
    ASSERT_LT(streamed->err_left_out, written.size());
    // The last byte left out is a break, so the kept text begins with a whole number.
    EXPECT_EQ(written[streamed->err_left_out - 1], '\n');
    EXPECT_TRUE(streamed->err == written.substr(streamed->err_left_out));
}

TEST(ProcessStreamed, EndlessLineArrivesInPiecesAsItComes) {
    Watchdog watchdog(120);
    TempDir dir;
    const fs::path go = dir.path() / "go";
    // 300 KiB without a break, then a wait for the first piece to have been
    // seen: a facility that holds the line until it ends never gets there.
    const std::string script = R"(head -c 307200 /dev/zero | tr '\0' y
i=0
while [ ! -e "$1" ]; do
    i=$((i + 1)); [ $i -gt 1000 ] && exit 9
    sleep 0.01
done
echo " end")";
    std::vector<std::size_t> sizes;
    std::string joined;
    auto streamed = run_streamed(sh(script, {go.string()}), [&](std::string_view line) {
        sizes.push_back(line.size());
        joined.append(line);
        // Created at the first piece only; the child is released by it and then ends the long
        // line.
        if (!fs::exists(go)) write_file(go, "");
    });
    ASSERT_TRUE(streamed) << streamed.error().diagnostic();
    EXPECT_EQ(streamed->status.code, 0);
    const std::size_t piece = LineSplitter::default_max_line;
    // Four full pieces, then the rest of the 307200 bytes. The extra 4 are " end", which joins the
    // same line because nothing before it wrote a break.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{piece, piece, piece, piece, 307200 - 4 * piece + 4}));
    EXPECT_EQ(joined, std::string(307200, 'y') + " end");
}

// Names each pipe by its inode in the form that readlink prints for an entry of /proc/PID/fd, such
// as "pipe:[123]", so the set can be compared with a child's own listing. Descriptor numbers would
// not do, as the same pipe may have another number there.
std::set<std::string> open_pipes_above_std_streams() {
    std::set<std::string> pipes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        int fd = std::stoi(entry.path().filename().string());
        if (fd > STDERR_FILENO && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode))
            pipes.insert("pipe:[" + std::to_string(info.st_ino) + "]");
    }
    return pipes;
}

// The read ends of a running child's pipes must not reach another child.
TEST(ProcessHygiene, PipesOfOneChildAreNotInheritedByAnother) {
    // Pipes this test process was started with are not ours to judge.
    const auto already_open = open_pipes_above_std_streams();
    std::set<std::string> outer_pipes;
    std::string inner_listing;
    // The second child is started from inside the callback, at a moment when this process still
    // holds the pipes of the first.
    auto streamed = run_streamed(sh("echo hello"), [&](std::string_view) {
        for (const auto& pipe : open_pipes_above_std_streams())
            if (already_open.count(pipe) == 0) outer_pipes.insert(pipe);
        auto inner = run_captured(sh(R"(for f in /proc/$$/fd/*; do readlink "$f"; done)"));
        // A failed assertion leaves only the lambda, not the test; the check for an empty listing
        // further down stops the test in that case.
        ASSERT_TRUE(inner) << inner.error().diagnostic();
        inner_listing = inner->out;
    });
    ASSERT_TRUE(streamed) << streamed.error().diagnostic();
    // Without this check the comparison below would pass with nothing to compare.
    ASSERT_FALSE(outer_pipes.empty()) << "the running child's pipes should be open here";
    ASSERT_NE(inner_listing, "");
    std::istringstream lines(inner_listing);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(outer_pipes.count(line), 0u) << "inherited " << line;
}

TEST(ProcessDeadline, AChildThatEndsInTimeGivesItsRun) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto captured = run_captured_until(sh("echo out; echo err >&2; exit 3"), deadline);
    ASSERT_TRUE(captured) << captured.error().diagnostic();
    ASSERT_TRUE(captured->has_value());
    EXPECT_EQ((*captured)->status.code, 3);
    EXPECT_EQ((*captured)->out, "out\n");
    EXPECT_EQ((*captured)->err, "err\n");
}

// However a child keeps from ending, it is killed at the deadline: it holds
// its pipes open, it writes without end, or it has let go of its output and
// only runs on.
TEST(ProcessDeadline, AChildStillRunningAtTheDeadlineIsKilledThere) {
    Watchdog watchdog(60);
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"silent", "echo $$ > \"$1\"; exec sleep 1000"},
        {"chatty", "echo $$ > \"$1\"; while :; do echo more; done"},
        {"output closed", "echo $$ > \"$1\"; exec >/dev/null 2>&1; exec sleep 1000"},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        const fs::path pid_file = dir.path() / "pid";
        fs::remove(pid_file);
        const auto started = std::chrono::steady_clock::now();
        auto captured =
            run_captured_until(sh(script, {pid_file.string()}), started + std::chrono::milliseconds(500));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(captured) << captured.error().diagnostic();
        EXPECT_FALSE(captured->has_value());
        EXPECT_GE(took, std::chrono::milliseconds(500));
        EXPECT_LT(took, std::chrono::seconds(5));
        const std::string pid_text = read_file(pid_file);
        ASSERT_FALSE(pid_text.empty());
        const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        // Reaped, not only killed: no such process is left, not even a zombie.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(ProcessHygiene, NoDescriptorOrChildLeftBehind) {
    const auto before = open_fds();

    ASSERT_TRUE(run(sh("exit 0")));
    ASSERT_TRUE(run_captured(sh("echo out; echo err >&2")));
    ASSERT_TRUE(run_streamed(sh("echo a; echo b >&2; exit 1"), [](std::string_view) {}));
    ASSERT_FALSE(run_captured(Command{"wrenlift-test-no-such-program"}));
    ASSERT_FALSE(run_streamed(Command{"wrenlift-test-no-such-program"}, [](std::string_view) {}));
    ASSERT_TRUE(run_captured(sh("kill -TERM $$")));
    ASSERT_TRUE(run_captured_until(sh("exec sleep 1000"),
                                   std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));

    EXPECT_EQ(open_fds(), before);
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace wrenlift::platform
