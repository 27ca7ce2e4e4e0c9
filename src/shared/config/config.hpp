// The per-user server settings: ~/.wrenlift/config.json, with the WRENLIFT_*
// environment variables on top and, for a deployment, the project's own file
// on top of both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

struct Config {
    std::string ip;
    std::string user;
    std::optional<std::string> ssh_key_path;

    // ~/.wrenlift/config.json; creates ~/.wrenlift on the way.
    static Result<std::filesystem::path> config_path();
    // The file (when there is one), then the environment, then the test
    // that address and user are both non-empty.
    static Result<Config> load();
    // load(), with the project file's ip, user and ssh_key_path on top.
    static Result<Config> load_merged();
    // Reads config.json's text; exposed for the tests of the reading rules.
    static Result<Config> parse(std::string_view text);
    static std::string get_version();

    // The exact bytes that save() writes.
    std::string to_file_text() const;
    Status save() const;

    bool operator==(const Config&) const = default;
};

}  // namespace wrenlift
