// Both programs' command lines. The input is the argument list, the
// arguments separated by NUL bytes. Every outcome is a command or a complete
// message with its status; and the agent command line composed from a parsed
// push or rm reads back, in the agent, as the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "local/ssh/agent_command.hpp"
#include "posix_words.hpp"
#include "shared/types/local_cli.hpp"
#include "shared/types/server_cli.hpp"

namespace {

using namespace wrenlift;
using fuzz::require;

void check_exit(const CliExit& exit) {
    require(!exit.text.empty() && exit.text.back() == '\n', "a message is whole lines");
    require((exit.status == 0 && !exit.to_stderr) || (exit.status == 2 && exit.to_stderr),
            "help and version go to standard output, usage errors to standard error with 2");
}

// What the agent makes of a command line that the server's shell splits.
std::variant<ServerCli, CliExit> agent_reads(const std::string& line) {
    auto words = fuzz::split_posix_words(line);
    require(words.has_value(), "the agent command line starts no expansion");
    require(!words->empty() && (*words)[0] == agent_path, "the command line runs the agent");
    return parse_server_cli(*words);
}

void check_push_reaches_the_agent(DeploymentOptions options) {
    if (!options.project) options.project = "site";
    const auto line = build_server_command(options);
    if (!line) return;  // a NUL byte, which no argument list can carry
    auto read = agent_reads(*line);
    require(std::holds_alternative<ServerCli>(read), "the agent accepts the push it is given");
    const auto* push = std::get_if<ServerPush>(&std::get<ServerCli>(read).command);
    require(push != nullptr, "the agent is asked to push");
    DeploymentOptions expected = options;
    expected.project = "/tmp/" + *options.project;
    require(static_cast<const DeploymentOptions&>(*push) == expected, "the agent gets every value unchanged");
}

void check_rm_reaches_the_agent(const Rm& rm) {
    const std::string project = rm.project.value_or("site");
    const std::string domain = rm.domain.value_or("example.com");
    const auto line = build_removal_command(project, domain);
    if (!line) return;
    auto read = agent_reads(*line);
    require(std::holds_alternative<ServerCli>(read), "the agent accepts the removal it is given");
    const auto* removal = std::get_if<ServerRm>(&std::get<ServerCli>(read).command);
    require(removal != nullptr, "the agent is asked to remove");
    require(removal->project == project && removal->domain == domain, "the agent gets both values unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    std::vector<std::string> args{"wrenlift"};
    for (std::size_t start = 0; start < input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    auto local = parse_local_cli(args);
    if (const auto* exit = std::get_if<CliExit>(&local)) {
        check_exit(*exit);
    } else {
        const auto& command = std::get<LocalCli>(local).command;
        if (const auto* push = std::get_if<Push>(&command)) check_push_reaches_the_agent(*push);
        if (const auto* rm = std::get_if<Rm>(&command)) check_rm_reaches_the_agent(*rm);
    }

    args[0] = agent_path;
    const auto server = parse_server_cli(args);
    if (const auto* exit = std::get_if<CliExit>(&server)) check_exit(*exit);
    return 0;
}
