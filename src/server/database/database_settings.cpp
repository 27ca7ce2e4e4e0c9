/*
 * Turns the agent's variables into database settings and picks the image for a given type. Reading
 * starts from the built-in defaults, asks the caller's lookup for each name and overwrites a field
 * only when a non-empty value comes back; a bad timeout ends it with an error.
 */
#include "server/database/database_settings.hpp"

#include <charconv>

namespace wrenlift {

const std::string& DatabaseSettings::image(DatabaseType type) const {
    switch (type) {
    case DatabaseType::mysql: return mysql_image;
    case DatabaseType::redis: return redis_image;
    case DatabaseType::postgres: break;
    }
    return postgres_image;
}

Result<DatabaseSettings> read_database_settings(
    const std::function<std::optional<std::string>(const std::string& name)>& lookup) {
    DatabaseSettings settings;
    auto get = [&](const std::string& name) -> std::optional<std::string> {
        auto value = lookup(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    auto image_of = [&](DatabaseType type) { return get(std::string(traits_of(type).image_setting)); };
    if (auto image = image_of(DatabaseType::postgres)) settings.postgres_image = *image;
    if (auto image = image_of(DatabaseType::mysql)) settings.mysql_image = *image;
    if (auto image = image_of(DatabaseType::redis)) settings.redis_image = *image;
    if (auto timeout = get(database_timeout_setting)) {
        unsigned seconds = 0;
        auto [end, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), seconds);
        // from_chars stops at the first character that is not a digit, so "90s" yields 90 but
        // leaves end short of the text and is refused. 3600 passes; 0, 3601 and a number too big
        // for unsigned do not.
        if (ec != std::errc() || end != timeout->data() + timeout->size() || seconds == 0 || seconds > 3600)
            return Error::message(std::string(database_timeout_setting) +
                                  " must be a number of seconds from 1 to 3600, not " +
                                  quote_message(*timeout));
        settings.ready_timeout = std::chrono::seconds(seconds);
    }
    return settings;
}

}  // namespace wrenlift
