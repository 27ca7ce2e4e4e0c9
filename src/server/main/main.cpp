// The server agent: reads its command line, makes sure it runs as root and
// carries out one deployment or removal.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "server/deploy/push.hpp"
#include "server/deploy/rm.hpp"
#include "server/deploy/settings.hpp"
#include "server/main/error_text.hpp"
#include "server/main/privileges.hpp"
#include "shared/types/server_cli.hpp"

namespace {

using namespace wrenlift;

// Settings are read before root is sought, so a bad value fails without starting sudo.
Status run(const std::vector<std::string>& args, const ServerCli& cli) {
    auto settings = read_server_settings(process_env);
    if (!settings) return std::move(settings).error();
    // Coming back with success means this process is already root. Otherwise sudo replaces it and
    // the agent starts again from main, reading the settings anew. The program name is dropped
    // because sudo_args puts the executable's path there.
    if (auto root = become_root(std::vector<std::string>(args.begin() + 1, args.end())); !root) return root;
    if (const auto* push = std::get_if<ServerPush>(&cli.command)) return run_server_push(*push, *settings);
    return run_server_rm(std::get<ServerRm>(cli.command), *settings);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_server_cli(args);
    // Parsing may already settle the outcome; that path needs neither settings nor root.
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
        return exit->status;
    }
    Status status = run(args, std::get<ServerCli>(parsed));
    if (status) return 0;
    // Buffered output goes out first, so it precedes the error where both streams share a
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", agent_error_text(status.error()).c_str());
    return 1;
}
