// The kinds of database the agent runs beside an app, and what differs
// between them: the images' conventions (port, data path, variables) and the
// settings that replace each image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

enum class DatabaseType { postgres, mysql, redis };

struct DatabaseTraits {
    std::string_view name;           // as given to --db, and in container and volume names
    std::uint16_t port;              // inside the container, and --db-port's default
    std::string_view data_path;      // where the image keeps its data: the volume goes there
    std::string_view default_image;  // a full name: podman refuses short ones without a terminal
    std::string_view image_setting;  // the agent's variable that replaces the image
    std::string_view url_scheme;     // of the URL the app is given
    std::string_view url_variable;   // DATABASE_URL or REDIS_URL
};

const DatabaseTraits& traits_of(DatabaseType type);

// The error names the three types, whatever was given.
Result<DatabaseType> parse_database_type(std::string_view text);

}  // namespace wrenlift
