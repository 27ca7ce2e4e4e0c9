// wrenlift.json in the current directory: per-project defaults, written by
// hand and read only. It arrives with a cloned project, so it is outside
// input and its server values are checked before they can reach ssh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

struct LocalConfig {
    std::optional<std::string> domain;
    std::optional<std::string> ip;
    std::optional<std::string> user;
    std::optional<std::string> ssh_key_path;
    std::optional<std::string> project;
    std::optional<std::string> container;
    std::optional<std::uint16_t> container_port;

    // The default record when there is no file.
    static Result<LocalConfig> load();
    static Result<LocalConfig> parse(std::string_view text);

    bool operator==(const LocalConfig&) const = default;
};

}  // namespace wrenlift
