/*
 * Suggests a name for a mistyped one by counting the edits to each candidate, row by row in a
 * distance table, and keeping the nearest within a limit.
 */
#include "shared/types/cli_similar.hpp"

#include <algorithm>

namespace wrenlift {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the usual table suffice: a swap looks two rows back.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row zero: building the first j characters from nothing takes j inserts.
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // Two neighbours that changed places count as one edit, so "ab" to "ba" costs 1
            // instead of 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // After both swaps previous holds the finished row and current the oldest one, free to be
        // overwritten. That is why the result is read from previous.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::optional<std::string> most_similar(std::string_view given, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const std::string& candidate : candidates) {
        std::size_t distance = edit_distance(given, candidate);
        // The limit follows the candidate's length, not the given text's: 1 for "rm", 3 for
        // "configure".
        std::size_t allowed = std::max<std::size_t>(1, candidate.size() / 3);
        if (distance > allowed || (best && distance >= best_distance)) continue;
        best = candidate;
        best_distance = distance;
    }
    return best;
}

}  // namespace wrenlift
