// The credentials of a project's database: what the push asks for, what an
// earlier push stored, and the defaults, resolved into the ones in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/database/database_type.hpp"

namespace wrenlift {

struct DatabaseCredentials {
    std::string user;
    std::string password;
    std::string name;
    // MySQL's administrator, which the agent needs to apply later changes;
    // empty for the other types.
    std::string root_password;
    bool operator==(const DatabaseCredentials&) const = default;
};

// The push's --db-user, --db-password and --db-name.
struct CredentialOptions {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> name;
};

struct ResolvedCredentials {
    DatabaseCredentials credentials;
    bool password_generated = false;  // nobody chose it: it is `fresh.password`
};

// What a database that has none yet gets: random secrets, made by the caller.
struct FreshSecrets {
    std::string password;
    std::string root_password;
};

// Each option given wins; else what an earlier push stored; else the
// project's name for the user and the database's name, and the fresh random
// password (a project's name is known to everyone who can list containers).
// Values that no image or URL can carry are refused, and so is MySQL's user
// "root", which the images reserve for the administrator.
Result<ResolvedCredentials> resolve_credentials(DatabaseType type, const std::string& project,
                                                const CredentialOptions& options,
                                                const std::optional<DatabaseCredentials>& stored,
                                                const FreshSecrets& fresh);

// 32 letters and digits from the system's random source.
std::string random_password();

// One "key=value" line each; values never hold a line break (resolve refuses them).
std::string format_credentials(const DatabaseCredentials& credentials);
Result<DatabaseCredentials> parse_credentials(std::string_view text);

}  // namespace wrenlift
