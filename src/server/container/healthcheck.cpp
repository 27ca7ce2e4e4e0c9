/*
 * Pairs the formats given to podman with the parsers of what they print, so a format and its
 * parser must change together. Both formats put one value on a line, the fixed values first and a
 * list of any length after them. Two readings of a container's exec sessions, one before and one
 * after a run, are compared by id to tell what was started in between.
 */
#include "server/container/healthcheck.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/text.hpp"

namespace wrenlift {
namespace {

// std::from_chars stops at the first character that cannot belong to the number, so the end is
// compared too: "12x" is refused, not read as 12. Empty text and a number too large for the type
// give none as well.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
    Number value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The timeout in nanoseconds on the first line, then each word of the test
// on a line of its own.
const char* const healthcheck_format =
    "{{if .Config.Healthcheck}}{{printf \"%d\" .Config.Healthcheck.Timeout}}\n"
    "{{range .Config.Healthcheck.Test}}{{println .}}{{end}}{{end}}";

std::optional<ImageHealthcheck> parse_healthcheck(std::string_view inspected) {
    const std::vector<std::string> lines = trimmed_lines(inspected);
    if (lines.size() < 2 || lines[1] == "NONE") return std::nullopt;
    ImageHealthcheck check;
    std::vector<std::string> words(lines.begin() + 1, lines.end());
    check.test = join(words, " ");
    const auto nanoseconds = whole_number<std::int64_t>(lines[0]);
    // Rounded up, so that a short timeout never becomes zero: 1500000 ns gives 2 ms and 1 ns gives
    // 1 ms. Zero, a negative number or text that is no number falls back to the default.
    if (nanoseconds && *nanoseconds > 0)
        check.timeout = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(*nanoseconds));
    else
        check.timeout = default_healthcheck_timeout;
    return check;
}

const char* const exec_sessions_format =
    "{{.State.Pid}}\n{{.StaticDir}}\n{{range .ExecIDs}}{{println .}}{{end}}";

std::optional<ExecSessions> parse_exec_sessions(std::string_view inspected) {
    const std::vector<std::string> lines = trimmed_lines(inspected);
    if (lines.size() < 2) return std::nullopt;
    const auto pid = whole_number<int>(lines[0]);
    if (!pid || *pid <= 1 || !lines[1].starts_with('/')) return std::nullopt;
    ExecSessions sessions{*pid, std::string(lines[1]), {}};
    for (std::size_t i = 2; i < lines.size(); ++i) {
        // An id names a folder: nothing else may pass for one.
        const bool hex = std::all_of(lines[i].begin(), lines[i].end(),
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        // One bad id refuses the whole text, since the ids later become parts of a path.
        if (!hex) return std::nullopt;
        sessions.ids.emplace_back(lines[i]);
    }
    return sessions;
}

// Keeps the order of `after`. With a1, b2 before and b2, c3 after, the result is c3; a1, which has
// gone since, is not reported.
std::vector<std::string> new_sessions(const ExecSessions& before, const ExecSessions& after) {
    std::vector<std::string> added;
    for (const std::string& id : after.ids)
        if (std::find(before.ids.begin(), before.ids.end(), id) == before.ids.end()) added.push_back(id);
    return added;
}

}  // namespace wrenlift
