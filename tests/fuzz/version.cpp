// Version texts from the distribution service: the input is up to three
// texts, one a line. Parsing never fails loudly, a parsed version written
// out again parses the same, and "newer" is a strict order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "local/update/version.hpp"

namespace {

using wrenlift::Version;

// Joins the components with dots, so {1, 2, 3} becomes "1.2.3"; the first gets no dot before it.
std::string written(const Version& version) {
    std::string text;
    for (std::size_t i = 0; i < version.size(); ++i) text += (i ? "." : "") + std::to_string(version[i]);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenlift::fuzz;
    using wrenlift::is_newer;
    const auto input = as_text(data, size);
    std::vector<std::string_view> texts;
    // Splits at line breaks and stops after three texts, leaving later input unread. Empty input
    // still gives one empty text, and "1.2\n" gives "1.2" and an empty one, since substr accepts a
    // start equal to the size.
    for (std::size_t start = 0; texts.size() < 3;) {
        const std::size_t end = input.find('\n', start);
        texts.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    std::vector<Version> versions;
    for (auto text : texts) {
        const auto parsed = wrenlift::parse_version(wrenlift::clean_latest_version(text));
        if (!parsed) continue;
        // Both sides are optionals and the right one holds a value, so a written text that fails
        // to parse breaks the property too.
        require(wrenlift::parse_version(written(*parsed)) == parsed, "a version written out parses the same");
        versions.push_back(*parsed);
    }
    // At most three versions get here, so trying every ordered triple, repeats included, takes at
    // most 27 rounds.
    for (const auto& a : versions) {
        require(!is_newer(a, a), "no version is newer than itself");
        for (const auto& b : versions) {
            require(!(is_newer(a, b) && is_newer(b, a)), "of two versions at most one is newer");
            for (const auto& c : versions)
                require(!(is_newer(a, b) && is_newer(b, c)) || is_newer(a, c), "newer is transitive");
        }
    }

    if (texts.size() >= 2) {
        // The verdict is given the raw texts, while the expected result cleans each with the
        // function for its own role.
        const auto verdict = wrenlift::judge_versions(texts[0], texts[1]);
        const auto current = wrenlift::parse_version(wrenlift::clean_current_version(texts[0]));
        const auto latest = wrenlift::parse_version(wrenlift::clean_latest_version(texts[1]));
        using wrenlift::VersionVerdict;
        // The order matters: when neither text parses, the verdict must blame the current version.
        if (!current) {
            require(verdict == VersionVerdict::invalid_current, "an unreadable own version is said so");
        } else if (!latest) {
            require(verdict == VersionVerdict::invalid_latest, "an unreadable published version is said so");
        } else {
            // An equal or older published version counts as up to date.
            require(
                verdict == (is_newer(*latest, *current) ? VersionVerdict::newer : VersionVerdict::up_to_date),
                "the verdict is the comparison of the two");
        }
    }
    return 0;
}
