#include "local/update/update_check.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "local/console/answer.hpp"
#include "local/console/console.hpp"
#include "local/update/replacement.hpp"
#include "local/update/update_binary.hpp"
#include "local/update/version.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "shared/config/config.hpp"
#include "shared/config/distribution.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Puts exe + ".backup" (from this update or an earlier one) back at exe.
// Through a copy beside exe and a rename: exe may still be this process's
// image, which cannot be opened for writing while it runs.
Status restore_from_backup(const fs::path& exe) {
    fs::path backup = with_suffix(exe, ".backup");
    std::error_code ec;
    if (!fs::exists(backup, ec)) return {};
    say("Attempting to restore from backup...");
    if (Status restored = platform::copy_file_atomically(backup, exe); !restored) return restored;
    say("Restored from backup successfully.");
    return {};
}

}  // namespace

asio::awaitable<Result<std::string>> get_latest_version(HttpClient& client) {
    auto response = co_await client.get(fmt::format("{}/api/latest", get_base_url()));
    if (!response) co_return std::move(response).error();
    co_return utf8_lossy(response->body);
}

asio::awaitable<Result<CheckOutcome>> check_and_update(HttpClient& client, std::vector<std::string> args) {
    std::string current = Config::get_version();
    auto latest = co_await get_latest_version(client);
    if (!latest) co_return std::move(latest).error();

    switch (judge_versions(current, *latest)) {
    case VersionVerdict::invalid_current:
        say_error("Error: Invalid current version format");
        co_return CheckOutcome::go_on;
    case VersionVerdict::invalid_latest:
        say_error("Error: Invalid latest version format");
        co_return CheckOutcome::go_on;
    case VersionVerdict::up_to_date: co_return CheckOutcome::go_on;
    case VersionVerdict::newer: break;
    }

    say(fmt::format("Update available {} -> {}!", current, *latest));
    auto answer = ask("Do you want to update? (y/n)");
    if (!answer) co_return std::move(answer).error();
    if (answer->text != "y") {
        say("Update cancelled!");
        co_return CheckOutcome::go_on;
    }

    // Asked now, before the update renames the running image: afterwards the
    // system names this process's executable by its ".old" name.
    auto exe = platform::current_exe();
    auto updated = co_await update_binary(client, std::move(args));
    if (updated) co_return CheckOutcome::restarted;
    Error failure = std::move(updated).error();
    say_error(fmt::format("Update failed: {}", failure.text()));
    if (!exe) co_return std::move(exe).error();
    if (Status restored = restore_from_backup(*exe); !restored) co_return restored.error();
    co_return failure;
}

}  // namespace wrenlift
