#include "server/main/secret_arguments.hpp"

#include <cstring>
#include <string_view>

namespace wrenlift {
namespace {

constexpr std::string_view secret_options[] = {"--db-password"};

// The option a word names with an attached value ("--db-password=x"), or the
// bare option ("--db-password"), that takes the next word.
struct Match {
    bool bare = false;
    bool attached = false;
    std::size_t offset = 0;
};

Match match(std::string_view word) {
    for (std::string_view option : secret_options) {
        if (word == option) return {true, false, 0};
        if (word.size() > option.size() && word.starts_with(option) && word[option.size()] == '=')
            return {false, true, option.size() + 1};
    }
    return {};
}

}  // namespace

std::vector<SecretValue> find_secret_values(const std::vector<std::string>& args) {
    // Every such word counts, "--" or not: a line that is not the agent's
    // own loses nothing by being wiped too, and fails to parse anyway.
    std::vector<SecretValue> found;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const Match m = match(args[i]);
        if (m.attached) {
            found.push_back({i, m.offset});
        } else if (m.bare && i + 1 < args.size()) {
            found.push_back({i + 1, 0});
            ++i;
        }
    }
    return found;
}

void wipe_secret_values(const std::vector<std::string>& args, char** argv) {
    // The terminating NUL of each word stays: the kernel reads the argument
    // area up to the last one.
    for (const SecretValue& value : find_secret_values(args))
        std::memset(argv[value.word] + value.offset, 0, args[value.word].size() - value.offset);
}

std::vector<std::string> without_secret_options(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Match m = i == 0 ? Match{} : match(args[i]);
        if (m.bare) {
            ++i;
            continue;
        }
        if (!m.attached) kept.push_back(args[i]);
    }
    return kept;
}

}  // namespace wrenlift
