// A configuration checked by caddy itself before anything of it goes live,
// with the rights caddy runs with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace wrenlift {

// The user Debian's caddy package creates and runs caddy.service as.
inline constexpr const char* caddy_user = "caddy";

// Runs `caddy adapt` on the Caddyfile, as caddy's own user when this process
// is root and that user exists: a file only root can read passes as root
// and fails when the service loads it. A refusal is the error, in caddy's
// words.
Status check_caddyfile(const std::filesystem::path& caddyfile);
// The same check, telling a refusal (caddy's words) from a failure to ask.
Result<std::optional<std::string>> caddyfile_refusal(const std::filesystem::path& caddyfile);

}  // namespace wrenlift
