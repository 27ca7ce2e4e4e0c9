/*
 * Tries the chosen server, user and key by running the SSH client command once, and prints the
 * outcome with advice on failure. The Config built here is only input for that command and is
 * never saved.
 */
#include "local/configure/connection_test.hpp"

#include <utility>

#include "base/text.hpp"
#include "local/console/console.hpp"
#include "local/ssh/openssh.hpp"
#include "platform/process.hpp"

namespace wrenlift {

Status test_ssh_connection(const std::string& user, const std::string& ip,
                           const std::optional<std::filesystem::path>& key) {
    say("Testing SSH connection...");
    Config target{.ip = ip, .user = user};
    // The path exactly as found, whatever its bytes; only the saved
    // configuration needs it as UTF-8.
    if (key) target.ssh_key_path = path_text(*key);
    auto status = platform::run(connection_test_command(target));
    // An error here means running the command itself failed. A command that ran but reported
    // failure is only printed below, and the caller still gets success.
    if (!status) return std::move(status).error();

    if (status->success()) {
        say(paint(Out::stdout_stream, Color::bright_green, "✓ SSH connection test successful!"));
    } else {
        say(paint(Out::stdout_stream, Color::bright_red, "✗ SSH connection test failed!"));
        say("You can try configuring a different SSH key with: " +
            paint(Out::stdout_stream, Color::bright_yellow, "wrenlift configure --ssh"));
    }
    return {};
}

}  // namespace wrenlift
