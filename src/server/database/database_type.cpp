/*
 * Holds one constant table for each database type and finds it from the enum value or from the
 * text of an option. Parsing compares the text with the names in those same tables, so both
 * directions agree.
 */
#include "server/database/database_type.hpp"

namespace wrenlift {
namespace {

// Major versions pinned: a newer major release may move the data path or
// refuse the data an older one wrote.
constexpr DatabaseTraits postgres{"postgres",
                                  5432,
                                  "/var/lib/postgresql/data",
                                  "docker.io/library/postgres:16",
                                  "WRENLIFT_SERVER_IMAGE_POSTGRES",
                                  "postgres",
                                  "DATABASE_URL"};
// Positional, in the order of DatabaseTraits' fields: the first "mysql" is the name, the second
// the URL scheme.
constexpr DatabaseTraits mysql{
    "mysql", 3306,          "/var/lib/mysql", "docker.io/library/mysql:8.4", "WRENLIFT_SERVER_IMAGE_MYSQL",
    "mysql", "DATABASE_URL"};
constexpr DatabaseTraits redis{
    "redis", 6379, "/data", "docker.io/library/redis:7", "WRENLIFT_SERVER_IMAGE_REDIS", "redis", "REDIS_URL"};

}  // namespace

const DatabaseTraits& traits_of(DatabaseType type) {
    switch (type) {
    case DatabaseType::postgres: return postgres;
    case DatabaseType::mysql: return mysql;
    case DatabaseType::redis: return redis;
    }
    return postgres;
}

Result<DatabaseType> parse_database_type(std::string_view text) {
    // The match is exact and case matters: "postgresql" and "Postgres" are both refused.
    for (DatabaseType type : {DatabaseType::postgres, DatabaseType::mysql, DatabaseType::redis})
        if (traits_of(type).name == text) return type;
    return Error::message("Unknown database type " + quote_message(std::string(text)) +
                          ": --db must be postgres, mysql or redis; nothing was changed");
}

}  // namespace wrenlift
