/*
 * Settles which private key a configuration will use. The keys found under the home directory's
 * .ssh go through choose_key, which decides alone when there are none or one and otherwise hands
 * over to the menu loop. The choice is then tried in a login before it is returned.
 */
#include "local/configure/key_selection.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "local/configure/connection_test.hpp"
#include "local/configure/key_discovery.hpp"
#include "local/configure/key_menu.hpp"
#include "local/configure/required_answer.hpp"
#include "local/console/console.hpp"
#include "platform/paths.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Asks until the answer names one of the keys; the list is shown once.
Result<fs::path> choose_from_menu(const std::vector<fs::path>& keys) {
    say("Multiple SSH keys found. Please select one:");
    for (std::size_t i = 0; i < keys.size(); ++i)
        say(fmt::format("  {}: {}", i + 1, display_path(keys[i].filename())));
    const std::string prompt = fmt::format("Enter your choice (1-{}): ", keys.size());
    for (;;) {
        // The end of input comes back as an error here, which is what ends a loop that would
        // otherwise go on asking.
        auto answer = ask_required(prompt, QuestionEnd::none);
        if (!answer) return std::move(answer).error();
        // The menu counts from 1 and the vector from 0, so the answer "2" picks keys[1]; the
        // parser returns nothing outside 1..size, which keeps the index valid.
        if (auto number = parse_menu_choice(*answer, keys.size())) return keys[*number - 1];
        say(fmt::format("Invalid choice. Please enter a number between 1 and {}", keys.size()));
    }
}

Result<std::optional<fs::path>> choose_key(const std::vector<fs::path>& keys) {
    if (keys.empty()) {
        say("No SSH keys found in ~/.ssh/. Using default SSH agent.");
        // An empty optional inside a successful result: no key is named, yet this is not a
        // failure.
        return std::optional<fs::path>();
    }
    if (keys.size() == 1) {
        say("Using SSH key: " + display_path(keys.front()));
        return std::optional<fs::path>(keys.front());
    }
    auto chosen = choose_from_menu(keys);
    if (!chosen) return std::move(chosen).error();
    return std::optional<fs::path>(std::move(*chosen));
}

}  // namespace

Result<std::optional<fs::path>> detect_and_select_ssh_key(const std::string& user, const std::string& ip) {
    auto home = platform::home_dir();
    if (!home) return Error::message("Could not determine home directory");
    auto keys = find_private_keys(*home / ".ssh");
    if (!keys) return std::move(keys).error();

    auto chosen = choose_key(*keys);
    if (!chosen) return chosen;
    if (!user.empty() && !ip.empty()) {
        // An ssh that cannot be started ends the selection with that error, and the chosen key is
        // not returned.
        if (auto tested = test_ssh_connection(user, ip, *chosen); !tested) return std::move(tested).error();
    }
    return chosen;
}

}  // namespace wrenlift
