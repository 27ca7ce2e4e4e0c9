// The server agent: reads its command line, makes sure it runs as root and
// carries out one deployment or removal.
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/system.hpp"
#include "server/deploy/push.hpp"
#include "server/deploy/rm.hpp"
#include "server/deploy/self_install.hpp"
#include "server/deploy/settings.hpp"
#include "server/main/error_text.hpp"
#include "server/main/privileges.hpp"
#include "server/main/secret_arguments.hpp"
#include "shared/types/server_cli.hpp"

namespace {

using namespace wrenlift;

// How the database password of a push reaches the sudo re-run.
constexpr const char* password_variable = "WRENLIFT_SERVER_SUDO_DB_PASSWORD";

Status run(const std::vector<std::string>& args, const ServerCli& cli) {
    auto settings = read_server_settings(process_env);
    if (!settings) return std::move(settings).error();
    std::vector<SecretVariable> secrets;
    if (const auto* push = std::get_if<ServerPush>(&cli.command); push && push->db_password)
        secrets.push_back({password_variable, *push->db_password});
    const std::vector<std::string> rerun_args = without_secret_options(args);
    if (auto root = become_root(std::vector<std::string>(rerun_args.begin() + 1, rerun_args.end()), secrets);
        !root)
        return root;
    // Whatever the command does next: the agent stays usable after it, also
    // when it fails, and after a reboot has emptied /tmp.
    install_agent_command(settings->install_root);
    if (const auto* push = std::get_if<ServerPush>(&cli.command)) return run_server_push(*push, *settings);
    return run_server_rm(std::get<ServerRm>(cli.command), *settings);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    wipe_secret_values(args, argv);
    // Taken whoever set it, so that no program this one starts inherits it;
    // used only where the re-run under sudo was handed it.
    const std::optional<std::string> handed_over = platform::take_environment_variable(password_variable);
    auto parsed = parse_server_cli(args);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
        return exit->status;
    }
    ServerCli& cli = std::get<ServerCli>(parsed);
    if (auto* push = std::get_if<ServerPush>(&cli.command); push && handed_over && is_sudo_rerun())
        push->db_password = *handed_over;
    Status status = run(args, cli);
    if (status) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", agent_error_text(status.error()).c_str());
    return 1;
}
