// The `update` command's work: download the published executable for this
// platform and put it in place of the running one.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "local/update/http_client.hpp"
#include "local/update/replacement.hpp"

namespace wrenlift {

// Downloads "{base}/api/download/{target}", refuses anything that is not an
// executable for this platform, writes it to exe + ".new" and hands over to
// `perform_binary_replacement` with `args`.
asio::awaitable<Result<Restarted>> update_binary(HttpClient& client, std::vector<std::string> args);

// The `update` command: `update_binary`, unless this process was started by
// a successful update, whose program is then the published one already.
asio::awaitable<Status> run_update(HttpClient& client, std::vector<std::string> args);

}  // namespace wrenlift
