#include "local/main/dispatch.hpp"

#include <fmt/format.h>

#include "local/configure/configure.hpp"
#include "local/main/push.hpp"
#include "local/main/rm.hpp"
#include "shared/types/local_cli.hpp"

namespace wrenlift {
namespace {

Status not_available(std::string_view command) {
    return Error::message(fmt::format("The '{}' command is not available in this build yet", command));
}

struct CommandRunner {
    Status operator()(const Push& push) const { return run_push(push); }
    Status operator()(const Rm& rm) const { return run_rm(rm); }
    Status operator()(const Configure& configure) const { return run_configure(configure); }
    Status operator()(const Update&) const { return not_available("update"); }
};

}  // namespace

asio::awaitable<BodyOutcome> program_body(std::vector<std::string> args) {
    auto parsed = parse_local_cli(args);
    if (auto* exit = std::get_if<CliExit>(&parsed)) co_return std::move(*exit);
    const LocalCli& cli = std::get<LocalCli>(parsed);
    co_return std::visit(CommandRunner{}, cli.command);
}

}  // namespace wrenlift
