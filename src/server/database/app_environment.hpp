// What the app is told about its database: a URL and the DB_* variables,
// given to its container through an env file, minus every name the project's
// own .env.production sets (the project's value wins).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/database/credentials.hpp"
#include "server/database/database_type.hpp"

namespace wrenlift {

using EnvVariables = std::vector<std::pair<std::string, std::string>>;

// DATABASE_URL (or REDIS_URL), DB_HOST, DB_PORT, DB_USER, DB_PASSWORD,
// DB_NAME, for a database reached at host:port.
EnvVariables app_variables(DatabaseType type, const std::string& host,
                           const DatabaseCredentials& credentials);

// Everything but RFC 3986's unreserved characters as %XX.
std::string percent_encode(std::string_view text);

// The names an env file (podman's --env-file format) sets.
std::set<std::string> names_in_env_file(std::string_view text);

// The variables as an env file, leaving out the names in `keep`.
std::string env_file_text(const EnvVariables& variables, const std::set<std::string>& keep);

}  // namespace wrenlift
