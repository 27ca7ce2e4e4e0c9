/*
 * Checks line input and the question prompt against a real pipe put in place of standard input.
 * Each test fills the pipe up front, so reads meet a true end of input, and bytes that a call
 * leaves behind can still be read afterwards.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "local/console/answer.hpp"
#include "platform/terminal.hpp"

namespace wrenlift {
namespace {

// Standard input replaced by a pipe holding `input` for the test's duration.
class PipedStdin {
public:
    // The write end is closed before anything reads, or the end of input would never come. Nothing
    // reads during the write either, so `input` has to fit into the pipe's buffer.
    explicit PipedStdin(const std::string& input) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        // Keeps the former standard input open under another number, so that the destructor can
        // put it back.
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~PipedStdin() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

    // What is still in the pipe.
    static std::string rest() {
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        return out;
    }

private:
    int saved_ = -1;
};

TEST(InputLine, TakesOneLineAndLeavesTheRestInThePipe) {
    PipedStdin stdin_pipe("first\r\nsecond\nthird");
    auto line = platform::read_input_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, "first");
    EXPECT_EQ(PipedStdin::rest(), "second\nthird");
}

TEST(InputLine, LastLineWithoutBreakThenEndOfInput) {
    PipedStdin stdin_pipe("\nlast");
    std::vector<std::optional<std::string>> lines;
    // Three reads tell an empty line (an empty string) from the end of input (no string at all).
    for (int i = 0; i < 3; ++i) {
        auto line = platform::read_input_line();
        ASSERT_TRUE(line);
        lines.push_back(*line);
    }
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "last");
    EXPECT_EQ(lines[2], std::nullopt);
}

TEST(InputLine, OverlongLineIsCutAndTheNextLineIsIntact) {
    PipedStdin stdin_pipe(std::string(100, 'x') + "\nnext\n");
    // Ten of the 100 characters are returned; the other 90 are dropped up to the break, so the
    // next call starts at "next".
    auto line = platform::read_input_line(10);
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, std::string(10, 'x'));
    auto next = platform::read_input_line(10);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, "next");
}

TEST(Ask, TrimsTheAnswerAndReportsTheEndOfInput) {
    PipedStdin stdin_pipe("  y \t\n");
    testing::internal::CaptureStdout();
    auto first = ask("Continue? (y/n)");
    auto second = ask("Choice: ", QuestionEnd::none);
    // By default the question ends with a line break; QuestionEnd::none leaves the cursor behind
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Continue? (y/n)\nChoice: ");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, "y");
    EXPECT_FALSE(first->end_of_input);
    EXPECT_EQ(second->text, "");
    EXPECT_TRUE(second->end_of_input);
}

}  // namespace
}  // namespace wrenlift
