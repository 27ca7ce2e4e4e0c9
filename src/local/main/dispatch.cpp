/*
 * Parses the arguments and takes one of three ways out: the parser's own ending, the update
 * command, or an update check followed by the chosen command. One HTTP client serves whichever
 * update path is taken.
 */
#include "local/main/dispatch.hpp"

#include "local/configure/configure.hpp"
#include "local/main/push.hpp"
#include "local/main/rm.hpp"
#include "local/update/http_client.hpp"
#include "local/update/update_binary.hpp"
#include "local/update/update_check.hpp"
#include "shared/types/local_cli.hpp"

namespace wrenlift {
namespace {

// Called through std::visit, so each command alternative needs an overload here; without a fitting
// one the program does not compile.
struct CommandRunner {
    Status operator()(const Push& push) const { return run_push(push); }
    Status operator()(const Rm& rm) const { return run_rm(rm); }
    Status operator()(const Configure& configure) const { return run_configure(configure); }
    // `update` takes its own path in program_body, before the update check.
    Status operator()(const Update&) const {
        return Error::message("The 'update' command reached the commands that follow the update check");
    }
};

}  // namespace

asio::awaitable<BodyOutcome> program_body(std::vector<std::string> args) {
    auto parsed = parse_local_cli(args);
    if (auto* exit = std::get_if<CliExit>(&parsed)) co_return std::move(*exit);
    // Refers into parsed, which lives in the coroutine frame and so stays valid across the
    // co_await below.
    const LocalCli& cli = std::get<LocalCli>(parsed);

    // What a restarted program is given: this run's arguments without the program name.
    std::vector<std::string> restart_args(args.empty() ? args.end() : args.begin() + 1, args.end());
    HttpClient http;
    if (std::holds_alternative<Update>(cli.command))
        co_return co_await run_update(http, std::move(restart_args));

    auto checked = co_await check_and_update(http, std::move(restart_args));
    if (!checked) co_return Status(std::move(checked).error());
    // The restarted program was given the same arguments, so going on here would run the command a
    // second time.
    if (*checked == CheckOutcome::restarted) co_return Status{};
    co_return std::visit(CommandRunner{}, cli.command);
}

}  // namespace wrenlift
