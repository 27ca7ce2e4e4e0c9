// The agent's settings for databases: which image runs each type (tests and
// servers without a registry use their own) and how long a database may take
// to accept its first login.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "server/database/database_type.hpp"

namespace wrenlift {

struct DatabaseSettings {
    std::string postgres_image{traits_of(DatabaseType::postgres).default_image};
    std::string mysql_image{traits_of(DatabaseType::mysql).default_image};
    std::string redis_image{traits_of(DatabaseType::redis).default_image};
    // A first start initialises the data directory: MySQL's takes a while.
    std::chrono::seconds ready_timeout{120};

    const std::string& image(DatabaseType type) const;
};

inline constexpr const char* database_timeout_setting = "WRENLIFT_SERVER_DB_TIMEOUT";

// Unset and empty variables leave the default; a timeout that is not a
// number of seconds (1 to 3600) is an error naming the variable.
Result<DatabaseSettings> read_database_settings(
    const std::function<std::optional<std::string>(const std::string& name)>& lookup);

}  // namespace wrenlift
