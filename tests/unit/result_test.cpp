#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "base/text.hpp"

namespace wrenlift {
namespace {

TEST(ErrorDiagnostic, MessageIsQuotedWithEscapes) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"Server deployment failed", R"("Server deployment failed")"},
        {"Run 'wrenlift configure' first", R"("Run 'wrenlift configure' first")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\keys)", R"("C:\\keys")"},
        {"two\nlines\ttab\r", R"("two\nlines\ttab\r")"},
        {std::string("nul\0bell\x07", 9), R"("nul\0bell\u{7}")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Error::message(c.text).diagnostic(), c.shown) << c.text;
}

TEST(ErrorDiagnostic, OsErrorNamesCodeKindAndMessage) {
    Error e = Error::os(ENOENT);
    EXPECT_EQ(e.source(), ErrorSource::os);
    EXPECT_EQ(e.diagnostic(), "No such file or directory (os error 2, not found)");
    EXPECT_EQ(Error::os(EACCES).diagnostic(), "Permission denied (os error 13, permission denied)");
}

TEST(ResultType, CarriesValueOrError) {
    Result<int> good = 5;
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 5);
    Result<int> bad = Error::message("no");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "no");
    Status fine;
    EXPECT_TRUE(fine);
    Status failed = Error::os(EPERM);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), EPERM);
}

TEST(Utf8, LossyReplacesEachBrokenCharacterOnce) {
    struct Case {
        std::string in;
        std::string out;
        bool valid;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain", true},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
        {"\xF0\x9F\x9A\x80", "\xF0\x9F\x9A\x80", true},
        {"a\xFF"
         "b",
         "a" + r + "b", false},
        {"\xE2\x82", r, false},                      // truncated three-byte character
        {"\xC0\xAF", r + r, false},                  // overlong slash
        {"\xED\xA0\x80", r + r + r, false},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
        {"x\xE2\x82y", "x" + r + "y", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    }
}

TEST(Trim, RemovesAsciiWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim("  x86_64\n"), "x86_64");
    EXPECT_EQ(trim("\t\r\n "), "");
    EXPECT_EQ(trim("a b"), "a b");
}

}  // namespace
}  // namespace wrenlift
