/*
 * Runs the setup questions and stores the answers through Config. The full setup asks for address
 * and user before the key, because the key selection takes both; the key-only route gets them from
 * the saved configuration instead. Both save only after the key selection has succeeded, so an
 * error before that returns without reaching the save. Errors from the questions, the selection
 * and the save go back to the caller as values.
 */
#include "local/configure/configure.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "local/configure/key_selection.hpp"
#include "local/console/answer.hpp"
#include "local/console/console.hpp"
#include "shared/config/config.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ssh_key_tutorial = "https://community.hetzner.com/tutorials/howto-ssh-key";

std::string cyan(std::string_view text) { return paint(Out::stdout_stream, Color::bright_cyan, text); }

// No key stays an absent value instead of becoming an empty path; the summaries rely on this to
// show "None".
std::optional<std::string> key_as_text(const std::optional<fs::path>& key) {
    if (!key) return std::nullopt;
    return display_path(*key);
}

// The setup's questions take the end of input as an empty answer, so that a
// scripted setup with fewer answers goes on with empty ones.
Result<std::string> ask_text(std::string_view question) {
    auto answer = ask(question);
    if (!answer) return std::move(answer).error();
    return std::move(answer->text);
}

bool file_exists(const fs::path& path) {
    // The error_code overload keeps exists() from throwing; a path that cannot be examined counts
    // as not there.
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// Shows the configuration already saved and asks whether to replace it;
// false when the user keeps it.
Result<bool> confirm_overwrite() {
    auto existing = Config::load();
    if (!existing) return std::move(existing).error();
    say("Config file already exists.");
    say("Current config:");
    say("IP: " + cyan(existing->ip));
    say("User: " + cyan(existing->user));
    say("SSH key path: " + cyan(existing->ssh_key_path.value_or("None")));
    say("Version: " + cyan(Config::get_version()));
    auto answer = ask_text("Do you want to overwrite it? (y/n)");
    if (!answer) return std::move(answer).error();
    // Only the exact text "n" keeps the file. An empty answer, which the end of input also gives,
    // goes on to the full setup.
    return *answer != "n";
}

// The user name, after advising against root.
Result<std::string> ask_user_name() {
    auto user = ask_text("Please enter your server's username:");
    // Returns a failed question and an ordinary name alike. The failure is tested first, since an
    // error holds no text to compare.
    if (!user || *user != "root") return user;
    say("I see you are using root. I recommend you create a new user and use that instead.");
    auto other = ask_text("Do you want to use a different user instead? (y/n)");
    if (!other) return std::move(other).error();
    // Here the default is the other way round: anything but "y", an empty answer included, stays
    // with root. A newly entered name is taken as it is, without a second round of advice.
    if (*other != "y") return user;
    return ask_text("Please enter the new user's username:");
}

}  // namespace

Status run_configure(const Configure& options) {
    // The key-only route leaves before the welcome text and the overwrite question, as it changes
    // an existing configuration rather than replacing it.
    if (options.ssh) return configure_ssh_only();

    say("Welcome to Wrenlift! 🚀");
    say("Let's get you set up...");
    say("");
    // A path that cannot be found now cannot be saved to either; the save
    // at the end reports it.
    if (auto path = Config::config_path(); path && file_exists(*path)) {
        auto overwrite = confirm_overwrite();
        if (!overwrite) return std::move(overwrite).error();
        // Keeping the old file is a normal outcome, so the caller gets success, not an error.
        if (!*overwrite) {
            say("Config file already exists. Exiting...");
            return {};
        }
    }
    return welcome_flow();
}

Status welcome_flow() {
    say("Before we begin you will need access to a linux server with a SSH key.");
    say("If you do not have access to a server I can recommend Hetzner, and for the SSH key you can "
        "follow the instructions here: " +
        std::string(ssh_key_tutorial));
    say("");

    auto ip = ask_text("Please enter your server's IP address:");
    if (!ip) return std::move(ip).error();
    auto user = ask_user_name();
    if (!user) return std::move(user).error();

    auto key = detect_and_select_ssh_key(*user, *ip);
    if (!key) return std::move(key).error();
    // Built from scratch, not from the file being replaced: nothing but these three answers is
    // carried into the new configuration.
    Config config{.ip = *ip, .user = *user, .ssh_key_path = key_as_text(*key)};
    if (auto saved = config.save(); !saved) return saved;

    say("");
    say(paint(Out::stdout_stream, Color::bright_green, "Configuration saved successfully!"));
    say("IP: " + cyan(config.ip));
    say("User: " + cyan(config.user));
    auto path = Config::config_path();
    if (!path) return std::move(path).error();
    say("Config file: " + paint(Out::stdout_stream, Color::bright_yellow, display_path(*path)));
    return {};
}

Status configure_ssh_only() {
    say("Configuring SSH key path...");
    // A file that cannot be loaded counts as none at all.
    auto loaded = Config::load();
    Config config = loaded ? std::move(*loaded) : Config{};
    // Also catches a file that loads but has only one of the two; the key selection below needs
    // both.
    if (config.ip.empty() || config.user.empty())
        return Error::message(
            "No server configuration found. Please run 'wrenlift configure' first to set up server "
            "connection.");

    auto key = detect_and_select_ssh_key(config.user, config.ip);
    if (!key) return std::move(key).error();
    // Assigned even when no key was chosen, so an earlier path is cleared rather than kept. The
    // other loaded fields go back into the save as they were.
    config.ssh_key_path = key_as_text(*key);
    if (auto saved = config.save(); !saved) return saved;

    say(paint(Out::stdout_stream, Color::bright_green, "SSH configuration updated successfully!"));
    say("SSH key path: " + cyan(config.ssh_key_path.value_or("None (using SSH agent)")));
    return {};
}

}  // namespace wrenlift
