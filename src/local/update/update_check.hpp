// The update check that `push`, `rm` and `configure` begin with: compare the
// program's version with the published one and offer the update.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "local/update/http_client.hpp"

namespace wrenlift {

enum class CheckOutcome {
    go_on,      // no update offered, versions not comparable, or declined
    restarted,  // the updated program now runs the command in this one's place
};

// The body of "{base}/api/latest" as text, whatever the answer's status.
asio::awaitable<Result<std::string>> get_latest_version(HttpClient& client);

// Offers the published version when it is newer and, on "y", updates and
// restarts with `args` (the current run's, without the program name). An
// update that fails is reported, the backup put back in place if there is
// one, and its error returned.
asio::awaitable<Result<CheckOutcome>> check_and_update(HttpClient& client, std::vector<std::string> args);

}  // namespace wrenlift
