/*
 * Loads the two records the commands start from: without a connection a command stops, without
 * project defaults it goes on.
 */
#include "local/main/server_connection.hpp"

namespace wrenlift {

Result<Config> load_server_connection() {
    auto config = Config::load_merged();
    if (!config)
        return Error::message(
            "No configuration found or missing environment variables (WRENLIFT_IP, WRENLIFT_USER). "
            "Run 'wrenlift configure' first or set environment variables.");
    return config;
}

LocalConfig load_project_defaults() {
    auto local = LocalConfig::load();
    // With the empty record, the command line alone supplies the settings.
    return local ? std::move(local).value() : LocalConfig{};
}

}  // namespace wrenlift
