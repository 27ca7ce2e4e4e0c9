// Quoted values given to real shells: whatever bytes a value holds (NUL
// aside), the shell's printf hands back exactly that value as one argument.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/ssh/shell_word.hpp"
#include "platform/process.hpp"

namespace wrenlift {
namespace {

// Quotes values with shell_word, passes them to a real shell's printf and compares the bytes that
// come back. Each shell is a parameter of the suite, which runs one list of awkward values and
// many batches of random ones. Both tests go through expect_values_unchanged, which puts a whole
// list into one script and so starts one process per call. NUL separates the values in the output,
// which works because no value contains it.
struct Shell {
    std::string name;
    std::vector<std::string> args;  // before "-c"
};

// Heavy on the bytes that mean something to a shell, the rest any byte but NUL.
std::string random_value(std::mt19937& random) {
    static const std::string special = "'\"\\$`!*?[]{}()<>|&;#~=%^ \t\n\r-";
    std::uniform_int_distribution<int> short_or_long(0, 9);
    // The upper bound is drawn anew on each call: about one value in ten may reach 400 bytes, the
    // others at most 24. Zero is included, so empty values occur too.
    std::uniform_int_distribution<std::size_t> length(0, short_or_long(random) == 0 ? 400 : 24);
    std::uniform_int_distribution<std::size_t> pick(0, special.size() - 1);
    // Starts at 1 to leave out NUL, which cannot be part of a program argument and marks the end
    // of each value in the output.
    std::uniform_int_distribution<int> any_byte(1, 255);
    std::bernoulli_distribution from_special(0.5);
    std::string value(length(random), ' ');
    for (char& c : value)
        c = from_special(random) ? special[pick(random)] : static_cast<char>(any_byte(random));
    return value;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indices. The inner
    // parentheses append the high digit first, so 0x7f gives "7f".
    for (unsigned char c : bytes) (out += digits[c >> 4]) += digits[c & 15];
    return out;
}

// Runs `printf '%s\0'` over the quoted values and checks what comes back.
void expect_values_unchanged(const Shell& shell, const std::vector<std::string>& values) {
    // The shell sees '%s\0' within quotes, and printf itself turns \0 into a NUL byte. It reuses
    // the format until its arguments run out, so one format serves any number of values.
    std::string script = "printf '%s\\0'";
    std::string expected;
    for (const auto& value : values) {
        auto word = shell_word(value);
        ASSERT_TRUE(word) << hex(value);
        script += ' ' + *word;
        expected += value + '\0';
    }
    platform::Command command{.program = shell.name, .args = shell.args};
    // The shell's own arguments must come before this, as in "busybox sh -c script".
    command.args.push_back("-c");
    command.args.push_back(script);
    auto run = platform::run_captured(command);
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_EQ(run->status.code, 0) << shell.name << ": " << run->err;
    if (run->out == expected) return;
    // The outputs differ, so walk them value by value to report the first one that changed, in hex
    // because it may hold control bytes.
    std::size_t start = 0;
    for (const auto& value : values) {
        const std::size_t end = run->out.find('\0', start);
        ASSERT_EQ(hex(run->out.substr(start, end - start)), hex(value)) << shell.name << " changed a value";
        start = end + 1;
    }
    FAIL() << shell.name << " printed more than the values";
}

class QuotedForShell : public testing::TestWithParam<Shell> {};

TEST_P(QuotedForShell, FixedAwkwardValuesArriveUnchanged) {
    // The empty string must still arrive as an argument of its own. Values such as "-n" and "%s%d"
    // stand after the format, so printf treats them as data.
    expect_values_unchanged(GetParam(), {"",
                                         "'",
                                         "''",
                                         "\\",
                                         "\\'",
                                         "-n",
                                         "-e",
                                         "--",
                                         "%s%d",
                                         "\n",
                                         " ",
                                         "a b",
                                         "$(id)",
                                         "`id`",
                                         "${HOME}",
                                         "$'x'",
                                         "!!",
                                         "~",
                                         "#",
                                         "*",
                                         "\xff\xfe",
                                         "caf\xc3\xa9",
                                         std::string(1, '\x01'),
                                         "\x7f",
                                         "\r\n"});
}

TEST_P(QuotedForShell, RandomValuesArriveUnchanged) {
    // A fixed seed per shell, so a failure can be run again.
    std::mt19937 random(20261216);
    for (int batch = 0; batch < 24; ++batch) {
        std::vector<std::string> values;
        std::size_t script_size = 0;
        // Well inside the 128 KiB that Linux allows one argument.
        while (script_size < 48 * 1024) {
            // Counts four characters for each byte and three more per value, so 400 bytes count as
            // 1603 and even an empty value moves the loop forward.
            values.push_back(random_value(random));
            script_size += values.back().size() * 4 + 3;
        }
        expect_values_unchanged(GetParam(), values);
        // A failed ASSERT returns only from the helper, so without this check the remaining
        // batches would still run.
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, QuotedForShell,
                         testing::Values(Shell{"dash", {}}, Shell{"bash", {"--posix"}},
                                         Shell{"busybox", {"sh"}}),
                         [](const testing::TestParamInfo<Shell>& shell) {
                             // The result becomes part of the test's name, where GoogleTest
                             // accepts only letters, digits and underscores.
                             return shell.param.name == "bash" ? std::string("bash_posix") : shell.param.name;
                         });

}  // namespace
}  // namespace wrenlift
