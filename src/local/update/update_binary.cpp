#include "local/update/update_binary.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "local/console/console.hpp"
#include "local/update/target.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "shared/config/config.hpp"
#include "shared/config/distribution.hpp"

namespace wrenlift {

asio::awaitable<Result<Restarted>> update_binary(HttpClient& client, std::vector<std::string> args) {
    say("Starting update...");
    std::string target = get_target();
    std::string url = fmt::format("{}/api/download/{}", get_base_url(), target);

    // Told as soon as the service answers, whatever the answer turns out to be.
    auto announce = [url](long) { say(fmt::format("Downloading binary from: {}", url)); };
    auto response = co_await client.get(url, announce);
    if (!response) co_return std::move(response).error();
    if (response->status < 200 || response->status > 299)
        co_return Error::message(
            fmt::format("Failed to download update: {} {}", response->status, response->reason));
    // An error page served as a success, or a cut-off transfer, must never
    // take the program's place.
    if (!is_executable_of(response->body, target_executable_kind()))
        co_return Error::message(
            fmt::format("The file downloaded from {} is not a {} executable", url, target));

    auto exe = platform::current_exe();
    if (!exe) co_return std::move(exe).error();
    std::filesystem::path new_path = with_suffix(*exe, ".new");
    if (Status written = platform::write_file_like(new_path, response->body, *exe); !written)
        co_return written.error();
    co_return perform_binary_replacement(new_path, args);
}

asio::awaitable<Status> run_update(HttpClient& client, std::vector<std::string> args) {
    auto marker = platform::environment_variable(std::string(restart_marker));
    if (marker == "1") {
        // Downloading again would start this program again, and so on for ever.
        say(fmt::format("wrenlift {} is up to date.", Config::get_version()));
        co_return Status{};
    }
    auto updated = co_await update_binary(client, std::move(args));
    if (!updated) co_return std::move(updated).error();
    co_return Status{};
}

}  // namespace wrenlift
