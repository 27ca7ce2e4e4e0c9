/*
 * Pins down how a version text received from the service is cleaned, parsed and ranked against the
 * program's own. A table of pairs is run through judge_versions, one test per row, and two direct
 * tests cover parse_version and the cleaning functions. The stream operators turn verdicts and
 * rows into readable text for the framework's failure messages.
 */
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "local/update/version.hpp"

namespace wrenlift {

// Found by the test framework through the enum's namespace.
static std::ostream& operator<<(std::ostream& out, VersionVerdict verdict) {
    // There is no default case, so compilers that warn about unhandled enumerators can point here
    // when a verdict is added. A value outside the enumerators prints nothing.
    switch (verdict) {
    case VersionVerdict::invalid_current: return out << "invalid current";
    case VersionVerdict::invalid_latest: return out << "invalid latest";
    case VersionVerdict::up_to_date: return out << "up to date";
    case VersionVerdict::newer: return out << "newer";
    }
    return out;
}

namespace {

struct VersionCase {
    std::string current;
    std::string latest;  // the service's body as received
    VersionVerdict verdict;
};

// Lives in the same namespace as VersionCase so that argument-dependent lookup finds it. Control
// characters are printed raw: a row ending in a newline closes its quote on the next line.
std::ostream& operator<<(std::ostream& out, const VersionCase& c) {
    return out << '"' << c.current << "\" against \"" << c.latest << '"';
}

constexpr auto newer = VersionVerdict::newer;
constexpr auto up_to_date = VersionVerdict::up_to_date;
constexpr auto invalid_latest = VersionVerdict::invalid_latest;
constexpr auto invalid_current = VersionVerdict::invalid_current;

class JudgeVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(JudgeVersions, DecidesLikeAReleaseOrder) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(judge_versions(c.current, c.latest), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JudgeVersions,
    ::testing::Values(
        // Later releases are offered...
        VersionCase{"0.6.3", "0.6.4", newer}, VersionCase{"0.6.3", "0.7.0", newer},
        VersionCase{"0.6.3", "v0.7.0\n", newer}, VersionCase{"0.6.3", "0.7", newer},
        VersionCase{"0.6.3", "1", newer}, VersionCase{"0.6.3", "1.0.0", newer},
        VersionCase{"0.5.0", "1.0.0", newer},
        // ...earlier or equal ones are not, whatever a single component says.
        VersionCase{"0.6.3", "0.5.9", up_to_date}, VersionCase{"0.6.3", "0.6.3", up_to_date},
        VersionCase{"0.6.3", "0.6.3.9", up_to_date}, VersionCase{"0.6.3", "0.6", up_to_date},
        VersionCase{"0.6.3", "0", up_to_date}, VersionCase{"0.6.3", "0.0.9", up_to_date},
        VersionCase{"1.0.0", "0.9.9", up_to_date}, VersionCase{"0.6.3", "0.6.2.99", up_to_date},
        VersionCase{"0.6.3", "0.6.3.0.1", up_to_date},
        // Components are numbers, not texts.
        VersionCase{"0.6.9", "0.6.10", newer}, VersionCase{"0.6.3", "0.06.03", up_to_date},
        VersionCase{"0.6.3", "+0.+7.+0", newer}, VersionCase{"4294967295.0.0", "4294967295.0.1", newer},
        // Cleaning: leading "v"s of both, Unicode white space around the latest.
        VersionCase{"0.6.3", "v0.6.3", up_to_date}, VersionCase{"0.6.3", "0.6.3\n", up_to_date},
        VersionCase{"0.6.3", "vvv0.7.0", newer}, VersionCase{"v0.6.3", "0.6.3", up_to_date},
        VersionCase{"vv0.6.3", "0.6.4", newer}, VersionCase{"0.6.3", "0.7.0\r\n\t ", newer},
        VersionCase{"0.6.3", "\u00a00.7.0\u2003\u3000", newer},
        VersionCase{"0.6.3", "v\u20290.7.0\u0085", newer},
        // White space before the "v" keeps the "v".
        VersionCase{"0.6.3", " v0.7.0\n", invalid_latest}, VersionCase{"0.6.3", "0.7.0-beta", invalid_latest},
        VersionCase{"0.6.3", "<!DOCTYPE html><html><body>Not Found</body></html>", invalid_latest},
        VersionCase{"0.6.3", "", invalid_latest}, VersionCase{"0.6.3", "\n", invalid_latest},
        VersionCase{"0.6.3", "0..7", invalid_latest}, VersionCase{"0.6.3", "0.7.", invalid_latest},
        VersionCase{"0.6.3", ".0.7", invalid_latest}, VersionCase{"0.6.3", "0.7 .0", invalid_latest},
        VersionCase{"0.6.3", "0.-7.0", invalid_latest}, VersionCase{"0.6.3", "0.++7.0", invalid_latest},
        VersionCase{"0.6.3", "0.+.0", invalid_latest}, VersionCase{"0.6.3", "0.4294967296.0", invalid_latest},
        VersionCase{"0.6.3", "0.7.0\xef\xbf\xbd", invalid_latest},
        VersionCase{"0.6.3", "V0.7.0", invalid_latest},
        // The program's own version is judged first.
        VersionCase{"0.6.x", "0.7.0", invalid_current}, VersionCase{"0.6.x", "junk", invalid_current},
        VersionCase{" 0.6.3", "0.7.0", invalid_current}, VersionCase{"0.6.3\n", "0.7.0", invalid_current}));

// Parsing keeps the fourth component even though the table expects the verdict to disregard it.
TEST(ParseVersion, KeepsEveryComponentInOrder) {
    EXPECT_EQ(parse_version("1.22.333.4444"), (std::optional<Version>{{1, 22, 333, 4444}}));
    EXPECT_EQ(parse_version("4294967295"), (std::optional<Version>{{4294967295u}}));
    // Twenty nines exceed even 64 bits, so the parser has to reject the number instead of wrapping
    // or clamping it.
    EXPECT_EQ(parse_version("99999999999999999999"), std::nullopt);
}

// The order shows in " v0.7.0\n": the space hides the "v" from the first step, and trimming then
// leaves "v0.7.0", which the table expects to be invalid. The current version loses its "v"s but
// keeps its white space, so a stray blank there makes it invalid.
TEST(CleanLatestVersion, RemovesVsBeforeWhiteSpace) {
    EXPECT_EQ(clean_latest_version("vv0.7.0 \n"), "0.7.0");
    EXPECT_EQ(clean_latest_version(" v0.7.0\n"), "v0.7.0");
    EXPECT_EQ(clean_latest_version("v \u00a0"), "");
    EXPECT_EQ(clean_current_version("vv0.6.3 "), "0.6.3 ");
}

}  // namespace
}  // namespace wrenlift
